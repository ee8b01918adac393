/*
 * Checks atomic replacement of files, durable removal and zip extraction against a real file
 * system, each test in a temporary folder of its own. The tests look at content, permission bits
 * and the names left in a folder, so a stray temporary file or a followed link shows up. Archives
 * are built on the spot by make_zip from Entry rows, then unpacked below the same folder. Failure
 * cases check both the error type and what is on disk afterwards, because how much may have been
 * written by then is part of the contract.
 */
#include "toolbox/misc/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/errors.hpp"

namespace dcf::toolbox {
namespace {

namespace fs = std::filesystem;
using dcf::testing::TempDir;

// Copies the raw buffer, so NUL bytes and line ends survive. A file that can't be opened reads as
// an empty string, not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits, which lets a test notice one that should have been dropped.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order; sorting makes the list comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// A umask for the life of a scope.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the previous one in a single call, the only way to read it
  // there.
  explicit ScopedUmask(mode_t mask) : _old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(_old); }

 private:
  mode_t _old;
};

TEST(AtomicWrite, ReplacesContentAndKeepsTheModeOfTheFileItReplaces) {
  TempDir dir;
  // Longer than the new text, so writing over it in place without truncating would leave a visible
  // tail.
  auto target = dir.write("config.json", "old content that is longer");
  fs::permissions(target, fs::perms(0644));
  atomic_write(target, "new");
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(AtomicWrite, NewFileIsOwnerOnly) {
  TempDir dir;
  // The explicit length keeps the NUL byte; built from the literal alone, the string would end
  // after "a".
  atomic_write(dir / "fresh", std::string("a\0b", 3));
  EXPECT_EQ(read_file(dir / "fresh"), std::string("a\0b", 3));
  EXPECT_EQ(mode_of(dir / "fresh"), 0600u);
}

TEST(AtomicWrite, ALinkAtTheTargetIsReplacedNeverFollowed) {
  TempDir dir;
  auto outside = dir.write("outside", "private");
  fs::permissions(outside, fs::perms(0600));
  fs::create_directories(dir / "folder");
  fs::create_symlink(outside, dir / "folder/target");
  atomic_write(dir / "folder/target", "new", {.mode = 0644});
  EXPECT_FALSE(fs::is_symlink(dir / "folder/target"));
  EXPECT_EQ(read_file(dir / "folder/target"), "new");
  EXPECT_EQ(mode_of(dir / "folder/target"), 0644u);
  EXPECT_EQ(read_file(outside), "private");
  EXPECT_EQ(mode_of(outside), 0600u);
  // A link lends no mode: a new file's.
  fs::create_symlink(outside, dir / "folder/other");
  // new_mode applies when there is no regular file to take a mode from. The link counts as none:
  // the result is 0640, not the 0600 of the file it points to.
  atomic_write(dir / "folder/other", "x", {.new_mode = 0640});
  EXPECT_EQ(mode_of(dir / "folder/other"), 0640u);
  EXPECT_EQ(mode_of(outside), 0600u);
  EXPECT_EQ(names_in(dir / "folder"), (std::vector<std::string>{"other", "target"}));
}

// A file, then nothing: true once, false after; a link goes itself, its target stays; a folder
// that is not there is nothing to remove either.
TEST(DurableRemove, RemovesOnceAndALinkNotItsTarget) {
  TempDir dir;
  auto file = dir.write("journal.json", "[]");
  EXPECT_TRUE(durable_remove(file));
  EXPECT_FALSE(durable_remove(file));
  auto outside = dir.write("outside", "kept");
  fs::create_symlink(outside, dir / "link");
  EXPECT_TRUE(durable_remove(dir / "link"));
  EXPECT_EQ(read_file(outside), "kept");
  EXPECT_FALSE(durable_remove(dir / "no-folder/journal.json"));
  fs::create_directories(dir / "folder");
  // Unlike a missing file, a folder at the path is an error and not a false.
  EXPECT_THROW(durable_remove(dir / "folder"), OSError);
}

TEST(AtomicWrite, FailureLeavesTargetAndNoTemporaryFile) {
  TempDir dir;
  fs::create_directories(dir / "target_is_a_folder");
  // A file can't be renamed over a folder, so the write has to fail; the file inside shows that
  // the folder was not cleared to make way.
  dir.write("target_is_a_folder/kept", "x");
  EXPECT_THROW(atomic_write(dir / "target_is_a_folder", "new"), OSError);
  EXPECT_EQ(read_file(dir / "target_is_a_folder/kept"), "x");
  // The parent is listed too, since a temporary file left beside the target would appear there.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target_is_a_folder"});

  try {
    atomic_write(dir / "missing/file", "new");
    FAIL() << "no error for a missing folder";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
}

// ---- zip extraction ----

struct Entry {
  // A trailing slash makes the entry a folder. For a link entry, data holds the path it points to.
  std::string name;
  std::string data;
  uint32_t mode = 0;  // stored Unix mode word; 0 stores none
};

void make_zip(const fs::path& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& e : entries) {
    zip_int64_t index;
    if (!e.name.empty() && e.name.back() == '/') {
      // zip_dir_add appends the slash itself, so it is cut off here.
      index = zip_dir_add(za, e.name.substr(0, e.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The last argument 0 leaves the buffer with the caller. libzip reads it as late as
      // zip_close, so the entries must live until then.
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(za);
    // Unix modes sit in the upper 16 bits of the external attributes, hence the shift. An entry
    // with mode 0 is marked as DOS, so its attributes are not a Unix mode.
    ASSERT_EQ(
        zip_file_set_external_attributes(za, zip_uint64_t(index), 0,
                                         e.mode ? ZIP_OPSYS_UNIX : ZIP_OPSYS_DOS, e.mode << 16),
        0);
  }
  // The archive is written to disk here, not by the calls that add entries.
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

TEST(ZipExtract, StoredModesAreAppliedMaskedToPermissionBits) {
  TempDir dir;
  make_zip(dir / "a.zip", {
                              {"bin/", "", S_IFDIR | 0750},
                              {"bin/run.sh", "#!/bin/sh\n", S_IFREG | 0755},
                              {"bin/setuid", "x", S_IFREG | 04755},
                              {"./docs//readme.txt", "hello", S_IFREG | 0640},
                              {"plain.txt", "no mode"},
                              {"typeonly", "t", S_IFREG},
                          });
  fs::path dst = dir / "out/nested";
  // With no bits masked, a folder or file created with wide-open default permissions would show as
  // 0777 or 0666 below. Set after make_zip, it covers the extraction.
  const ScopedUmask open_to_all(0);
  extract_zip_with_permissions(dir / "a.zip", dst);
  EXPECT_EQ(mode_of(dst / "bin"), 0750u);
  EXPECT_EQ(mode_of(dst / "bin/run.sh"), 0755u);
  EXPECT_EQ(read_file(dst / "bin/run.sh"), "#!/bin/sh\n");
  // Stored as 04755: the setuid bit is dropped and the permission bits stay.
  EXPECT_EQ(mode_of(dst / "bin/setuid"), 0755u);
  // The member name "./docs//readme.txt" is reduced to its plain path below the target.
  EXPECT_EQ(read_file(dst / "docs/readme.txt"), "hello");
  EXPECT_EQ(mode_of(dst / "docs/readme.txt"), 0640u);
  EXPECT_EQ(mode_of(dst / "typeonly"), 0u);  // the stored word holds no permission bit
  // Without a stored mode, and for the folders made on the way: fixed modes, not the umask's.
  EXPECT_EQ(mode_of(dst / "plain.txt"), 0644u);
  EXPECT_EQ(mode_of(dst / "docs"), 0755u);
  EXPECT_EQ(mode_of(dst), 0755u);
  EXPECT_EQ(mode_of(dir / "out"), 0755u);
}

TEST(ZipExtract, ReplacesExistingFileContent) {
  TempDir dir;
  dir.write("out/f", "old content, longer than the new");
  make_zip(dir / "a.zip", {{"f", "new", S_IFREG | 0600}});
  extract_zip_with_permissions(dir / "a.zip", dir / "out");
  EXPECT_EQ(read_file(dir / "out/f"), "new");
  EXPECT_EQ(mode_of(dir / "out/f"), 0600u);
}

TEST(ZipExtract, EmptyArchiveWritesNothing) {
  TempDir dir;
  // End-of-central-directory record alone.
  dir.write("empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  extract_zip_with_permissions(dir / "empty.zip", dir / "out");
  // Not even the target folder is made when there are no members.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(ZipExtract, EscapingMembersAreRefusedBeforeAnythingIsWritten) {
  // Each archive starts with a harmless member, so checking names one at a time while writing
  // would leave out/ok.txt behind. The last link sits in out/sub, and its "../../outside"
  // therefore resolves to a place beside out.
  const std::vector<Entry> bad[] = {
      {{"ok.txt", "x"}, {"../x", "evil"}},
      {{"ok.txt", "x"}, {"/x", "evil"}},
      {{"ok.txt", "x"}, {"a/../../x", "evil"}},
      {{"ok.txt", "x"}, {"a/..", "evil"}},
      {{"ok.txt", "x"}, {"link", "/etc/passwd", S_IFLNK | 0777}},
      {{"ok.txt", "x"}, {"sub/link", "../../outside", S_IFLNK | 0777}},
  };
  for (const auto& entries : bad) {
    TempDir dir;
    make_zip(dir / "a.zip", entries);
    EXPECT_THROW(extract_zip_with_permissions(dir / "a.zip", dir / "out"), ValueError)
        << entries.back().name;
    EXPECT_FALSE(fs::exists(dir / "out")) << entries.back().name;
    // "../x" and "a/../../x" would both land here, next to the target folder.
    EXPECT_FALSE(fs::exists(dir / "x"));
  }
}

TEST(ZipExtract, LinkStayingInsideIsWrittenAsAPlainFile) {
  TempDir dir;
  // From out/sub the link leads to out/target, still inside, so the member is accepted.
  make_zip(dir / "a.zip", {{"sub/link", "../target", S_IFLNK | 0777}});
  extract_zip_with_permissions(dir / "a.zip", dir / "out");
  // symlink_status looks at the entry itself; a plain status would follow a link and could report
  // its target as a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "out/sub/link")));
  EXPECT_EQ(read_file(dir / "out/sub/link"), "../target");
  EXPECT_EQ(mode_of(dir / "out/sub/link"), 0777u);
}

TEST(ZipExtract, LinksOnDiskBelowTheTargetAreNotFollowed) {
  TempDir dir;
  fs::create_directories(dir / "outside");
  fs::create_directories(dir / "out");
  fs::create_directory_symlink(dir / "outside", dir / "out/escape");
  dir.write("outside/victim", "untouched");
  fs::create_symlink(dir / "outside/victim", dir / "out/file_link");
  // The first member passes through a linked folder, the second ends on a linked file; both would
  // reach outside/victim.
  for (const char* member : {"escape/victim", "file_link"}) {
    make_zip(dir / "a.zip", {{member, "overwritten", S_IFREG | 0644}});
    EXPECT_THROW(extract_zip_with_permissions(dir / "a.zip", dir / "out"), OSError) << member;
    EXPECT_EQ(read_file(dir / "outside/victim"), "untouched");
  }
}

TEST(ZipExtract, EncryptedMemberStopsAfterTheMembersBeforeIt) {
  if (!zip_encryption_method_supported(ZIP_EM_AES_256, 1)) {
    GTEST_SKIP() << "libzip without encryption";
  }
  TempDir dir;
  int err = 0;
  zip_t* za = zip_open((dir / "a.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  // Members are extracted in this order, so the encrypted one in the middle separates what is
  // written before the error from what is not.
  for (const char* name : {"first", "secret", "last"}) {
    zip_int64_t index = zip_file_add(za, name, zip_source_buffer(za, "data", 4, 0), 0);
    ASSERT_GE(index, 0);
    ASSERT_EQ(zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                               (S_IFREG | 0640) << 16),
              0);
    if (std::string_view(name) == "secret") {
      ASSERT_EQ(zip_file_set_encryption(za, zip_uint64_t(index), ZIP_EM_AES_256, "pw"), 0);
    }
  }
  ASSERT_EQ(zip_close(za), 0);
  EXPECT_THROW(extract_zip_with_permissions(dir / "a.zip", dir / "out"), ValueError);
  EXPECT_EQ(read_file(dir / "out/first"), "data");
  // The first file already has its stored mode, so modes can't be put off until the whole archive
  // is unpacked.
  EXPECT_EQ(mode_of(dir / "out/first"), 0640u);
  EXPECT_FALSE(fs::exists(dir / "out/secret"));
  EXPECT_FALSE(fs::exists(dir / "out/last"));
}

TEST(ZipExtract, MissingOrBrokenArchive) {
  TempDir dir;
  try {
    extract_zip_with_permissions(dir / "missing.zip", dir / "out");
    FAIL() << "no error for a missing archive";
  } catch (const OSError& e) {
    // A missing archive is an OSError with its errno, while a file that exists but is no archive
    // is a ValueError.
    EXPECT_EQ(e.error_number(), ENOENT);
  }
  dir.write("not.zip", "this is no archive at all, just text");
  EXPECT_THROW(extract_zip_with_permissions(dir / "not.zip", dir / "out"), ValueError);
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
}  // namespace dcf::toolbox
