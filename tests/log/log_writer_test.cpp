#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "log/log_handler.hpp"
#include "log/log_writer.hpp"
#include "platform/clock.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace fs = std::filesystem;

namespace dcf::log {
namespace {

std::vector<fs::path> archives(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".gz") {
      out.push_back(e.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void write_bytes(const fs::path& p, size_t n) {
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

// A writer on a log file and archive folder of a temporary folder, in UTC, on a manual clock.
class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  LogWriter make(std::uint64_t max_size, std::uint64_t max_folder,
                 std::optional<double> interval = std::nullopt) {
    return LogWriter(
        queue, {log_file.string(), archive_dir.string(), max_size, max_folder, interval, nullptr});
  }
  testing::TempDir dir{"logwriter"};
  fs::path log_file = dir / "DC_Faxon.log";
  fs::path archive_dir = dir / "logs";
  LogQueue queue{16, 4096};
  platform::ManualClock clock{1714571110.123456, 1000.0};
  platform::ScopedClock use_clock{clock};
};

TEST_F(LogWriterTest, CreatesTheArchiveFolderOnlyWhenMissing) {
  testing::LogCapture cap("LogWriter");
  make(100, 1000);
  ASSERT_TRUE(fs::is_directory(archive_dir));
  make(100, 1000);
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"Directory " + archive_dir.string() +
                                                     " created successfully."});
}

TEST_F(LogWriterTest, RotatesWhenTheFileReachesItsSize) {
  LogWriter w = make(20, 1 << 20);
  w.write_messages({"123456789", "12345678"});  // 19 bytes with line ends: kept
  EXPECT_TRUE(archives(archive_dir).empty());
  EXPECT_EQ(testing::read_file(log_file), "123456789\n12345678\n");
  testing::LogCapture cap("LogWriter");
  w.write_messages({""});  // 20 bytes: rotated
  auto made = archives(archive_dir);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].filename(), "DC_Faxon.log.2024-05-01_13:45:10.123456.gz");
  EXPECT_EQ(testing::gunzip(made[0]), "123456789\n12345678\n\n");
  EXPECT_EQ(testing::read_file(log_file), "");
  auto lines = cap.messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Moving log from " + log_file.string() + " to " + archive_dir.string());
  EXPECT_TRUE(lines[1].starts_with("Log folder size: 0.0/1MB")) << lines[1];
  EXPECT_EQ(lines[2], "Sync function _save_logs executed in 0.000 seconds");
}

TEST_F(LogWriterTest, RotatesByTimeOnlyStrictlyAfterTheInterval) {
  LogWriter w = make(1 << 20, 1 << 20, 10.0);
  clock.advance(10.0);
  w.write_messages({"at the due time"});
  EXPECT_TRUE(archives(archive_dir).empty());
  clock.advance(0.001);
  w.write_messages({"just after"});
  EXPECT_EQ(archives(archive_dir).size(), 1u);
  EXPECT_DOUBLE_EQ(w.next_save_time(), 1000.0 + 10.001 + 10.0);
  // Without an interval, time never rotates; an empty batch still creates the file.
  LogWriter never = make(1 << 20, 1 << 20);
  fs::remove(log_file);
  clock.advance(1e6);
  never.write_messages({});
  EXPECT_TRUE(fs::exists(log_file));
  EXPECT_EQ(archives(archive_dir).size(), 1u);
}

TEST_F(LogWriterTest, FilesGetFixedModesWhateverTheUmask) {
  const mode_t old_mask = ::umask(0);
  LogWriter w = make(10, 1 << 20);
  w.write_messages({"a line past the size"});
  ::umask(old_mask);
  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
  };
  ASSERT_EQ(archives(archive_dir).size(), 1u);
  EXPECT_EQ(mode_of(archives(archive_dir)[0]), 0644u);
  EXPECT_EQ(mode_of(log_file), 0644u);
  EXPECT_EQ(mode_of(archive_dir), 0755u);
}

TEST_F(LogWriterTest, ArchiveNameLeavesOutZeroMicroseconds) {
  LogWriter w = make(100, 1000);
  EXPECT_EQ(w.archive_name(1714571110.0), "DC_Faxon.log.2024-05-01_13:45:10.gz");
  EXPECT_EQ(w.archive_name(1714571110.5), "DC_Faxon.log.2024-05-01_13:45:10.500000.gz");
}

TEST_F(LogWriterTest, TrimsOldestEntriesAboveTheFolderLimit) {
  // The size of an archive of an empty log file.
  std::uint64_t empty_gz = 0;
  {
    testing::TempDir other("gzsize");
    LogWriter probe(queue, {(other / "x.log").string(), (other / "a").string(), 100, 1 << 20,
                            std::nullopt, nullptr});
    probe.save_logs();
    empty_gz = fs::file_size(archives(other / "a").at(0));
  }
  fs::create_directories(archive_dir);
  write_bytes(archive_dir / "old1", 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_bytes(archive_dir / "old2", 100);
  fs::create_symlink(dir / "nowhere", archive_dir / "dangling");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  make(100, 200 + empty_gz).save_logs();  // exactly at the limit: nothing removed
  EXPECT_TRUE(fs::exists(archive_dir / "old1"));
  clock.advance(1.0);
  clock.set_time(1714571111.25);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  testing::LogCapture cap("LogWriter");
  make(100, 200 + 2 * empty_gz - 1).save_logs();  // one byte over: the oldest goes
  EXPECT_FALSE(fs::exists(archive_dir / "old1"));
  EXPECT_TRUE(fs::exists(archive_dir / "old2"));
  EXPECT_TRUE(cap.contains(DEBUG, "Deleting " + (archive_dir / "old1").string() + " to free 0.0MB"))
      << ::testing::PrintToString(cap.messages());
  EXPECT_TRUE(fs::is_symlink(archive_dir / "dangling"));  // neither counted nor removed

  // A folder counts with everything below it; the newest archive alone over the limit: all go.
  fs::create_directories(archive_dir / "sub" / "deeper");
  write_bytes(archive_dir / "sub" / "deeper" / "f", 5000);
  EXPECT_GE(make(100, 1).get_path_size((archive_dir / "sub").string()), 5000u);
  make(100, 1).save_logs();
  EXPECT_TRUE(archives(archive_dir).empty());
  EXPECT_FALSE(fs::exists(archive_dir / "sub"));
  EXPECT_TRUE(fs::is_symlink(archive_dir / "dangling"));
}

TEST_F(LogWriterTest, FailedCompressionKeepsTheLinesForTheNextRotation) {
  LogWriter w = make(1 << 20, 1 << 20);
  w.write_messages({"kept line"});
  fs::remove_all(archive_dir);
  write_bytes(archive_dir, 3);  // a file where the folder should be
  testing::LogCapture cap("LogWriter");
  w.save_logs();
  EXPECT_EQ(testing::read_file(log_file), "kept line\n");
  ASSERT_FALSE(cap.messages().empty());
  EXPECT_TRUE(cap.messages()[1].starts_with("Error compressing " + log_file.string()))
      << cap.messages()[1];
  // Once the folder is back, the next rotation archives the lines (the folder is made again).
  fs::remove(archive_dir);
  w.save_logs();
  ASSERT_EQ(archives(archive_dir).size(), 1u);
  EXPECT_EQ(testing::gunzip(archives(archive_dir)[0]), "kept line\n");
  EXPECT_EQ(testing::read_file(log_file), "");
}

std::size_t count_starting(const std::vector<std::string>& lines, const std::string& start) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(start); });
}

// The writer's own lines come back to it as the next batches, as in its main loop: the number of
// rotations started over `batches` such batches.
std::size_t rotations_over(LogWriter& w, testing::LogCapture& cap, int batches) {
  const std::size_t before = count_starting(cap.messages(), "Moving log from ");
  std::size_t seen = 0;
  for (int i = 0; i < batches; ++i) {
    const auto lines = cap.messages();
    std::vector<std::string> batch(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end());
    seen = lines.size();
    w.write_messages(batch.empty() ? std::vector<std::string>{"idle"} : batch);
  }
  return count_starting(cap.messages(), "Moving log from ") - before;
}

TEST_F(LogWriterTest, FailedArchivingIsRetriedOnGrowthOrTimeAndTheFileIsCapped) {
  LogWriter w = make(1000, 1 << 20, 3600.0);
  fs::remove_all(archive_dir);
  write_bytes(archive_dir, 3);  // a file where the folder should be
  testing::LogCapture cap("LogWriter");
  w.write_messages({std::string(999, 'a')});  // 1000 bytes: a rotation, which fails

  // The writer's own lines do not start rotation after rotation.
  EXPECT_EQ(count_starting(cap.messages(), "Moving log from "), 1u);
  EXPECT_EQ(rotations_over(w, cap, 100), 0u);
  EXPECT_EQ(count_starting(cap.messages(), "Error compressing "), 1u);
  // The next attempt at the time trigger; the failure is not logged again.
  clock.advance(3601.0);
  w.write_messages({"late"});
  EXPECT_EQ(count_starting(cap.messages(), "Moving log from "), 2u);
  EXPECT_EQ(count_starting(cap.messages(), "Error compressing "), 1u);
  EXPECT_EQ(count_starting(cap.messages(), "Log archiving fails: "), 0u);
  EXPECT_EQ(rotations_over(w, cap, 10), 0u);

  // And once the file has grown by another size limit: the file, now over twice its limit,
  // loses its oldest half, whole lines, with one error line.
  w.write_messages({std::string(1000, 'b'), "newest"});
  EXPECT_EQ(count_starting(cap.messages(), "Moving log from "), 3u);
  EXPECT_EQ(count_starting(cap.messages(), "Error compressing "), 1u);
  EXPECT_EQ(count_starting(cap.messages(), "Log archiving fails: dropped the oldest "), 1u);
  const std::string kept = testing::read_file(log_file);
  EXPECT_LT(kept.size(), 2000u);
  EXPECT_TRUE(kept.ends_with(std::string(1000, 'b') + "\nnewest\n"));
  EXPECT_EQ(kept.find(std::string(999, 'a')), std::string::npos);

  // Once the folder is back, the next attempt archives what the file holds.
  fs::remove(archive_dir);
  w.save_logs();
  ASSERT_EQ(archives(archive_dir).size(), 1u);
  EXPECT_EQ(testing::gunzip(archives(archive_dir)[0]), kept);
  EXPECT_EQ(testing::read_file(log_file), "");
}

// A full file system under the archive folder: a small one of its own, in a private mount
// namespace of a child process.
TEST_F(LogWriterTest, FullArchiveFileSystemDoesNotStartRotationAfterRotation) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for a private mount namespace";
  }
  fs::create_directories(archive_dir);
  const int status = testing::run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", archive_dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
      return 90;
    }
    {
      std::ofstream fill(archive_dir / "filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (fill.write(block.data(), block.size())) {
      }
    }
    LogWriter w = make(1000, 1 << 30, 3600.0);
    testing::LogCapture cap("LogWriter");
    w.write_messages({std::string(999, 'a')});
    const auto rotations = static_cast<int>(rotations_over(w, cap, 100));
    const bool one_error = count_starting(cap.messages(), "Error compressing ") == 1;
    const bool kept = testing::read_file(log_file).starts_with(std::string(999, 'a'));
    return one_error && kept ? rotations : 91;
  });
  EXPECT_EQ(status, 0);  // no rotation after the failed one
}

TEST(FmtFsize, Forms) {
  EXPECT_EQ(fmt_fsize(10485760, "MB"), "10");
  EXPECT_EQ(fmt_fsize(10485760, "MB", true), "10MB");
  EXPECT_EQ(fmt_fsize(13107200, "MB"), "12.5");
  EXPECT_EQ(fmt_fsize(10223616, "MB", true), "9.75MB");
  EXPECT_EQ(fmt_fsize(1536, "KB", true), "1.5KB");
  EXPECT_EQ(fmt_fsize(1536, "GB", true), "1536B");
  EXPECT_EQ(fmt_fsize(0, "MB", true), "0MB");
  EXPECT_EQ(fmt_fsize(100, "MB", true), "0.0MB");
}

}  // namespace
}  // namespace dcf::log
