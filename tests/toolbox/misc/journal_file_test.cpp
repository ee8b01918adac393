#include "toolbox/misc/journal_file.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "platform/errors.hpp"
#include "tests/app/store_faults.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/json.hpp"

// A namespace of its own: the unity build puts this file beside other tests of the folder.
namespace dcf::toolbox::journal_file_test {
namespace {

namespace fs = std::filesystem;
using dcf::testing::read_file;
using dcf::testing::TempDir;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The names in the folder other than `name` that begin with it: what was kept aside.
std::vector<fs::path> kept_aside(const fs::path& folder, const std::string& name) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string other = entry.path().filename().string();
    if (other != name && other.rfind(name, 0) == 0) {
      found.push_back(entry.path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

struct DamagedText {
  const char* name;
  int level;
  const char* text;
  const char* taken;  // what reads whole, as JSON text
  bool whole;
};

void PrintTo(const DamagedText& row, std::ostream* out) {
  *out << row.name;
}

class AsFarAsWhole : public ::testing::TestWithParam<DamagedText> {};

// A damaged text gives its whole entries and nothing of the one the fault cuts, at the level of
// entries the caller names; the containers around them close at the fault.
TEST_P(AsFarAsWhole, GivesTheEntriesThatReadWholeAndNoneThatTheFaultCuts) {
  const DamagedText& row = GetParam();
  std::string fault = "not cleared";
  const Json taken = parse_json_as_far_as_whole(row.text, row.level, fault);
  EXPECT_EQ(taken, parse_json(row.taken)) << dump_json(taken);
  EXPECT_EQ(fault.empty(), row.whole) << fault;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AsFarAsWhole,
    ::testing::Values(
        DamagedText{"Whole", 1, R"([{"a": 1}, {"b": [2]}])", R"([{"a": 1}, {"b": [2]}])", true},
        DamagedText{"CutInAnEntry", 1, R"([{"a": 1}, {"b": [2, 3)", R"([{"a": 1}])", false},
        DamagedText{"CutInAMemberOfAnEntry", 1, R"([{"a": 1}, {"b": {"c": "de)", R"([{"a": 1}])",
                    false},
        DamagedText{"CutAfterAnEntry", 1, R"([{"a": 1},)", R"([{"a": 1}])", false},
        DamagedText{"BrokenInAnEntry", 1, R"([{"a": 1}, {"b": x}, {"c": 3}])", R"([{"a": 1}])",
                    false},
        DamagedText{"JunkAfterTheDocument", 1, R"([{"a": 1}] junk)", R"([{"a": 1}])", false},
        DamagedText{"NoDocument", 1, "\x01\x02 junk", "null", false},
        DamagedText{"EntriesInAMember", 2, R"({"last": "7", "steps": [{"uid": "1"}, {"uid": "2)",
                    R"({"last": "7", "steps": [{"uid": "1"}]})", false},
        DamagedText{"CutBeforeTheEntries", 2, R"({"last": "7", "ste)", R"({"last": "7"})", false}),
    [](const auto& info) { return std::string(info.param.name); });

class JournalFileTest : public ::testing::Test {
 protected:
  TempDir folder{"journal-file"};
  const fs::path file = folder / "owed.json";
  JournalFile journal{file, 1};
};

TEST_F(JournalFileTest, NoFileReadsAsNothingAndAWriteMakesTheFolderAndWritesOwnerOnly) {
  const JournalFile::Read read = journal.read();
  EXPECT_TRUE(read.document.is_null());
  EXPECT_TRUE(read.faults.empty());

  JournalFile deeper{folder / "data" / "owed.json", 1};
  deeper.write("[1]\n");
  EXPECT_EQ(read_file(deeper.file()), "[1]\n");
  EXPECT_EQ(mode_of(deeper.file()), 0600u);
  deeper.remove();
  EXPECT_FALSE(fs::exists(deeper.file()));
}

// A file that others can write, a link and a folder are refused unread with a fault that names
// why; each is kept aside under a new name, and the journal written afresh is the owner's alone.
TEST_F(JournalFileTest, AFileOthersCanWriteALinkOrAFolderIsRefusedKeptAsideAndReplacedOwnerOnly) {
  const fs::path elsewhere = folder.write("elsewhere.json", "[1]");
  struct Planted {
    const char* name;
    std::function<void()> plant;
    const char* why;
  };
  const std::vector<Planted> planted = {
      {"world-writable",
       [&] {
         folder.write("owed.json", "[1]");
         fs::permissions(file, fs::perms(0666));
       },
       "can be written by others (mode 0666): refused unread"},
      {"group-writable",
       [&] {
         folder.write("owed.json", "[1]");
         fs::permissions(file, fs::perms(0620));
       },
       "can be written by others (mode 0620): refused unread"},
      {"link", [&] { fs::create_symlink(elsewhere, file); }, "is a link: refused unread"},
      {"folder", [&] { fs::create_directory(file); }, "is no regular file: refused unread"},
  };
  for (const Planted& row : planted) {
    SCOPED_TRACE(row.name);
    row.plant();
    const JournalFile::Read read = journal.read();
    EXPECT_TRUE(read.document.is_null()) << dump_json(read.document);
    ASSERT_EQ(read.faults.size(), 1u);
    EXPECT_EQ(read.faults[0], file.string() + " " + row.why);
    const std::optional<fs::path> aside = journal.keep_aside();
    ASSERT_TRUE(aside.has_value());
    EXPECT_EQ(kept_aside(folder.path(), "owed.json"), std::vector<fs::path>{*aside});
    EXPECT_NE(aside->filename().string().find("owed.json.unread-"), std::string::npos);
    journal.write("[2]\n");
    EXPECT_EQ(read_file(file), "[2]\n");
    EXPECT_EQ(mode_of(file), 0600u);
    fs::remove_all(*aside);
    journal.remove();
  }
  EXPECT_EQ(read_file(elsewhere), "[1]");
}

// A torn journal gives what reads whole; it is kept aside before the next write replaces it,
// even when the owner does not ask, and a second damaged file never takes the first one's name.
TEST_F(JournalFileTest, ADamagedFileIsKeptAsideBeforeItIsReplacedAndNothingKeptIsWrittenOver) {
  const std::string torn = R"([{"session": "a"}, {"session": "b", "start": "2026-)";
  folder.write("owed.json", torn);
  JournalFile::Read read = journal.read();
  EXPECT_EQ(read.document, parse_json(R"([{"session": "a"}])"));
  ASSERT_EQ(read.faults.size(), 1u);
  EXPECT_NE(read.faults[0].find(file.string() + " does not read whole (" +
                                std::to_string(torn.size()) + " bytes): "),
            std::string::npos)
      << read.faults[0];
  journal.write("[{\"session\": \"a\"}]\n");

  fs::permissions(file, fs::perms(0666));
  read = journal.read();
  ASSERT_EQ(read.faults.size(), 1u);
  journal.remove();

  const std::vector<fs::path> aside = kept_aside(folder.path(), "owed.json");
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_EQ(read_file(aside[0]), torn);
  EXPECT_EQ(read_file(aside[1]), "[{\"session\": \"a\"}]\n");
  EXPECT_FALSE(fs::exists(file));
}

// A journal damaged at every start keeps its newest files aside and no more: the oldest go
// first, each named in a line, in the order of their stamps and numbers ("-10" after "-9"); the
// one just made stays whatever the clock did, and names of other journals or of no kept file are
// left alone.
TEST_F(JournalFileTest, KeptFilesBeyondTheNewestAreDroppedOldestFirstEachNamed) {
  static_assert(JournalFile::KEPT_ASIDE_COUNT == 4, "the rows below count four kept files");
  const std::string past = "owed.json.unread-20200101T000000Z";
  for (const std::string& name :
       {past, past + "-2", past + "-10", past + "-9",
        std::string("owed.json.unread-29991231T235959Z"), std::string("owed.json.unread-notes"),
        std::string("other.json.unread-20200101T000000Z")}) {
    folder.write(name, "[0");
  }
  dcf::testing::LogCapture log("JournalFile");
  std::vector<fs::path> made;
  for (int start = 1; start <= 6; ++start) {
    SCOPED_TRACE(start);
    folder.write("owed.json", "[" + std::to_string(start));
    const std::optional<fs::path> aside = journal.keep_aside();
    ASSERT_TRUE(aside.has_value());
    EXPECT_EQ(read_file(*aside), "[" + std::to_string(start));
    made.push_back(*aside);
  }
  std::vector<std::string> dropped;
  for (const fs::path& name : {folder / past, folder / (past + "-2"), folder / (past + "-9"),
                               folder / (past + "-10"), made[0], made[1], made[2]}) {
    dropped.push_back("keep_aside| dropped the oldest kept-aside journal " + name.string());
  }
  EXPECT_EQ(log.messages(), dropped);
  std::vector<fs::path> left = {folder / "owed.json.unread-29991231T235959Z",
                                folder / "owed.json.unread-notes", made[3], made[4], made[5]};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(kept_aside(folder.path(), "owed.json"), left);
  EXPECT_TRUE(fs::exists(folder / "other.json.unread-20200101T000000Z"));
}

// A file larger than the bound is kept aside as its first part (owner-only), the journal itself
// untouched; one of the bound's size is kept whole.
TEST_F(JournalFileTest, AFileLargerThanTheBoundIsKeptAsItsFirstPart) {
  constexpr std::size_t BOUND = JournalFile::KEPT_ASIDE_BYTES;
  for (const std::size_t size : {BOUND, BOUND + 1, std::size_t{10} << 20}) {
    SCOPED_TRACE(size);
    std::string text = "[\"";
    for (std::size_t i = text.size(); i < size; ++i) {
      text += static_cast<char>('a' + i % 26);
    }
    folder.write("owed.json", text);
    dcf::testing::LogCapture log("JournalFile");
    const std::optional<fs::path> aside = journal.keep_aside();
    ASSERT_TRUE(aside.has_value());
    EXPECT_EQ(read_file(*aside), text.substr(0, BOUND));
    EXPECT_EQ(read_file(file), text);
    const bool cut = size > BOUND;
    EXPECT_EQ(log.contains(dcf::log::WARNING,
                           "keep_aside| " + file.string() + " is kept aside as its first " +
                               std::to_string(BOUND) + " of " + std::to_string(size) + " bytes"),
              cut)
        << ::testing::PrintToString(log.messages());
    if (cut) {
      EXPECT_EQ(mode_of(*aside), 0600u);
    }
    fs::remove(*aside);
  }
}

// The journal's room on a full file system (a small one of its own, in a private mount namespace
// of a child process): the reserve gives up what each write needs while it holds some, a write
// it cannot hold fails and leaves the journal as it was, and once there is room again the next
// write fills the reserve up. A journal without a reserve finds no room at all.
TEST_F(JournalFileTest, TheReserveMakesRoomForWritesOnAFullFileSystem) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for a private mount namespace";
  }
  const fs::path card = folder / "card";
  fs::create_directories(card);
  const int status = dcf::testing::run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", card.c_str(), "tmpfs", 0, "size=4m") != 0) {
      return 90;
    }
    JournalFile reserved{card / "owed.json", 1, JournalFile::RESERVE_BYTES};
    JournalFile bare{card / "other.json", 1};
    if (!reserved.fill_reserve() || reserved.reserve_file() != card / "owed.reserve" ||
        fs::file_size(reserved.reserve_file()) != JournalFile::RESERVE_BYTES) {
      return 91;
    }
    dcf::testing::station::FullFolder full(card.string());
    if (!full.fill()) {
      return 98;
    }
    const auto no_room = [](JournalFile& journal, const std::string& text) {
      try {
        journal.write(text);
      } catch (const OSError& e) {
        return e.error_number() == ENOSPC;
      }
      return false;
    };
    if (!no_room(bare, "[1]\n")) {
      return 92;
    }
    dcf::testing::LogCapture log("JournalFile");
    // Each write while the file system is full takes its room from the reserve, the old file
    // standing until the new one replaces it.
    const std::string entry = "[\"" + std::string(100 * 1024, 'e') + "\"]\n";
    for (int n = 0; n < 3; ++n) {
      reserved.write(entry + std::to_string(n));
      if (read_file(reserved.file()) != entry + std::to_string(n)) {
        return 93;
      }
    }
    if (reserved.reserve_whole() || reserved.fill_reserve() ||
        !log.contains(dcf::log::WARNING, "write| no room for " + reserved.file().string() +
                                             ": its reserve " + reserved.reserve_file().string() +
                                             " gives up room for it")) {
      return 94;
    }
    // More than the reserve holds: refused whole, the journal as it was.
    if (!no_room(reserved, "[\"" + std::string(JournalFile::RESERVE_BYTES, 'x') + "\"]\n") ||
        read_file(reserved.file()) != entry + "2") {
      return 95;
    }
    // Room again: the next write, and a removal, leave the reserve whole.
    full.empty();
    reserved.write("[2]\n");
    if (!reserved.reserve_whole() ||
        fs::file_size(reserved.reserve_file()) != JournalFile::RESERVE_BYTES) {
      return 96;
    }
    full.fill();
    reserved.write(entry);
    full.empty();
    reserved.remove();
    if (!reserved.reserve_whole() || fs::exists(reserved.file())) {
      return 97;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace dcf::toolbox::journal_file_test
