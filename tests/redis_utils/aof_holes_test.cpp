// The holes a cut short write leaves in an append-only file, and the real server on the mended
// files.
#include "redis_utils/aof_holes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fixtures/files.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dcf::redis_utils {
namespace {

namespace fs = std::filesystem;

const std::string SET_A = "*3\r\n$3\r\nSET\r\n$1\r\na\r\n$1\r\n1\r\n";
const std::string SET_B = "*3\r\n$3\r\nSET\r\n$1\r\nb\r\n$3\r\n2\r\n\r\n";  // a value with CRLF
const std::string MULTI = "*1\r\n$5\r\nMULTI\r\n";
const std::string EXEC = "*1\r\n$4\r\nEXEC\r\n";

std::string zeros(std::size_t n) {
  return std::string(n, '\0');
}

struct HoleCase {
  const char* name;
  std::string text;
  std::string mended;
  std::vector<std::pair<std::size_t, std::size_t>> holes;  // offset, length
};

TEST(AofHoles, OnlyZeroRunsWhereACommandBeginsAreRemoved) {
  const std::vector<HoleCase> cases = {
      {"clean", SET_A + SET_B, SET_A + SET_B, {}},
      {"between commands", SET_A + zeros(235) + SET_B, SET_A + SET_B, {{SET_A.size(), 235}}},
      {"two holes",
       SET_B + zeros(3) + SET_A + zeros(7) + SET_B,
       SET_B + SET_A + SET_B,
       {{SET_B.size(), 3}, {SET_B.size() + 3 + SET_A.size(), 7}}},
      {"at the start", zeros(9) + SET_A, SET_A, {{0, 9}}},
      {"at the end", SET_A + zeros(12), SET_A, {{SET_A.size(), 12}}},
      {"annotation kept", "#TS:1700000000\r\n" + SET_A, "#TS:1700000000\r\n" + SET_A, {}},
      // Zeros before something that is no command are not a cut write's: left for the server.
      {"zeros before garbage",
       SET_A + zeros(4) + "xyz" + SET_B,
       SET_A + zeros(4) + "xyz" + SET_B,
       {}},
      // A command torn off by the zeros goes with them.
      {"torn, then zeros",
       SET_A + SET_B.substr(0, 10) + zeros(5) + SET_A,
       SET_A + SET_A,
       {{SET_A.size(), 15}}},
      {"torn, then zeros at the end",
       SET_A + SET_B.substr(0, 10) + zeros(5),
       SET_A,
       {{SET_A.size(), 15}}},
      // and so does the transaction it tore, whole.
      {"torn transaction",
       SET_A + MULTI + SET_A + SET_B.substr(0, 20) + zeros(6) + MULTI + SET_B + EXEC,
       SET_A + MULTI + SET_B + EXEC,
       {{SET_A.size(), MULTI.size() + SET_A.size() + 26}}},
      {"zeros inside a transaction",
       MULTI + SET_A + zeros(4) + MULTI + SET_B + EXEC,
       MULTI + SET_B + EXEC,
       {{0, MULTI.size() + SET_A.size() + 4}}},
      {"whole transactions kept",
       MULTI + SET_A + EXEC + zeros(2) + SET_B,
       MULTI + SET_A + EXEC + SET_B,
       {{MULTI.size() + SET_A.size() + EXEC.size(), 2}}},
      // A torn last command without zeros is the server's own to cut.
      {"torn tail", SET_A + SET_B.substr(0, 10), SET_A + SET_B.substr(0, 10), {}},
      // Zeros inside a value belong to it.
      {"zeros in a value",
       "*3\r\n$3\r\nSET\r\n$1\r\nz\r\n$2\r\n" + zeros(2) + "\r\n",
       "*3\r\n$3\r\nSET\r\n$1\r\nz\r\n$2\r\n" + zeros(2) + "\r\n",
       {}},
      {"a length past the end, then zeros",
       SET_A + "*1\r\n$99\r\nab\r\n" + zeros(3),
       SET_A,
       {{SET_A.size(), 16}}},
      {"a malformed command, then zeros",
       SET_A + "*1\r\n$x\r\n" + zeros(3) + SET_A,
       SET_A + "*1\r\n$x\r\n" + zeros(3) + SET_A,
       {}},
  };
  for (const HoleCase& c : cases) {
    std::vector<AofHole> holes;
    EXPECT_EQ(without_holes(c.text, holes), c.mended) << c.name;
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (const AofHole& h : holes) {
      found.emplace_back(h.offset, h.length);
    }
    EXPECT_EQ(found, c.holes) << c.name;
  }
}

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The server's own files: a hole where its next write landed past the cut one. It refuses them
// as they are, and loads every acknowledged key once they are mended.
TEST(AofHoles, TheServerLoadsTheMendedFilesWithEveryKey) {
  testing::RedisServer server("aof-holes", true);
  server.start();
  ASSERT_EQ(server.command({"SET", "before", "1"}), "+OK\r\n");
  ASSERT_EQ(server.command({"SET", "after", "2"}), "+OK\r\n");
  server.stop();
  const fs::path folder = fs::path(server.data_dir()) / "appendonlydir";
  fs::path incremental;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().string().ends_with(".incr.aof")) {
      incremental = entry.path();
    }
  }
  ASSERT_FALSE(incremental.empty());
  const std::string text = testing::read_file(incremental);
  const std::size_t second = text.find("*3\r\n$3\r\nSET\r\n$5\r\nafter");
  ASSERT_NE(second, std::string::npos) << text;
  write_text(incremental, text.substr(0, second) + zeros(235) + text.substr(second));

  EXPECT_THROW(server.start(), std::runtime_error);

  const std::vector<MendedFile> mended = mend_aof_holes(folder);
  ASSERT_EQ(mended.size(), 1U);
  EXPECT_EQ(mended[0].file, incremental);
  ASSERT_EQ(mended[0].holes.size(), 1U);
  EXPECT_EQ(mended[0].holes[0].offset, second);
  EXPECT_EQ(testing::read_file(incremental), text);
  // Mended files are left alone the next time.
  EXPECT_TRUE(mend_aof_holes(folder).empty());

  server.start();
  EXPECT_EQ(server.command({"GET", "before"}), "$1\r\n1\r\n");
  EXPECT_EQ(server.command({"GET", "after"}), "$1\r\n2\r\n");
}

TEST(AofHoles, OnlyTheManifestsOwnIncrementalFilesAreTouched) {
  const testing::TempDir dir("aof-holes");
  const testing::TempDir outside("aof-outside");
  const std::string holed = SET_A + zeros(5) + SET_A;
  write_text(outside / "x.aof", holed);
  write_text(dir / "base.aof", holed);
  write_text(dir / "incr.aof", holed);
  dir.write("appendonly.aof.manifest",
            "file base.aof seq 1 type b\nfile incr.aof seq 1 type i\n"
            "file ../" +
                outside.path().filename().string() +
                "/x.aof seq 2 type i\n"
                "file gone.aof seq 3 type i\n");
  const std::vector<MendedFile> mended = mend_aof_holes(dir.path());
  ASSERT_EQ(mended.size(), 1U);
  EXPECT_EQ(mended[0].file, dir / "incr.aof");
  EXPECT_EQ(testing::read_file(dir / "incr.aof"), SET_A + SET_A);
  EXPECT_EQ(testing::read_file(dir / "base.aof"), holed);
  EXPECT_EQ(testing::read_file(outside / "x.aof"), holed);
  // A folder the server has not written yet.
  const testing::TempDir empty("aof-empty");
  EXPECT_TRUE(mend_aof_holes(empty.path()).empty());
}

}  // namespace
}  // namespace dcf::redis_utils
