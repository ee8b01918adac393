#include "platform/folders.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/fixtures/temp_dir.hpp"

namespace dcf::platform {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// Every test runs under a umask that would leave new files open to everyone.
class Folders : public ::testing::Test {
 protected:
  void SetUp() override { _old_mask = ::umask(0); }
  void TearDown() override { ::umask(_old_mask); }
  testing::TempDir dir{"folders"};

 private:
  mode_t _old_mask = 0;
};

TEST_F(Folders, MadeFoldersGetTheModeAskedForAndExistingOnesKeepTheirs) {
  std::error_code ec;
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_TRUE(make_folders(dir / "a/b/c", 0755, ec));
  EXPECT_FALSE(ec);
  for (const char* made : {"a", "a/b", "a/b/c"}) {
    EXPECT_EQ(mode_of(dir / made), 0755u) << made;
  }
  EXPECT_EQ(mode_of(dir.path()), 0700u);
  EXPECT_FALSE(make_folders(dir / "a/b/c", 0700, ec));
  EXPECT_FALSE(ec);
  EXPECT_EQ(mode_of(dir / "a/b/c"), 0755u);

  dir.write("file", "x");
  EXPECT_FALSE(make_folders(dir / "file", 0755, ec));
  EXPECT_EQ(ec, std::errc::not_a_directory);
  EXPECT_FALSE(make_folders(dir / "file/below", 0755, ec));
  EXPECT_TRUE(ec);
}

TEST_F(Folders, AFileCreatedForWritingGetsTheModeAskedFor) {
  const auto path = dir / "new.log";
  int fd = open_for_writing(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(mode_of(path), 0644u);
  // An existing file is opened as it is.
  ::chmod(path.c_str(), 0600);
  fd = open_for_writing(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_LT(open_for_writing((dir / "missing/x").c_str(), O_WRONLY | O_CLOEXEC, 0644), 0);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace dcf::platform
