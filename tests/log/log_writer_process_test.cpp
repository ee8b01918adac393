#include <gtest/gtest.h>
#include <signal.h>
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
#include "platform/fork_gate.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/log/child_guard.hpp"

namespace fs = std::filesystem;

namespace dcf::log {
namespace {

// A log file or a gzip archive, by its name.
std::string read_any(const fs::path& p) {
  return p.extension() == ".gz" ? testing::gunzip(p) : testing::read_file(p);
}

// Every line of the archives (oldest first) and then of the log file, without their time stamps.
std::vector<std::string> all_lines(const fs::path& log_file, const fs::path& archive_dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(archive_dir)) {
    files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  files.push_back(log_file);
  std::vector<std::string> lines;
  for (const auto& f : files) {
    std::istringstream in(read_any(f));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
    }
  }
  return lines;
}

TEST(LogWriterProcess, NothingIsLostAcrossTheStopAndTermIsIgnored) {
  testing::TempDir dir("writerproc");
  const fs::path log_file = dir / "DC_Faxon.log";
  const fs::path archive_dir = dir / "logs";
  LogQueue& queue = LogHandler::create_logging_queue();
  LogHandler& lh = LogHandler::instance();
  Logger& producer = lh.get_logger("Producer");
  LogWriter writer(queue,
                   {log_file.string(), archive_dir.string(), 4096, 1 << 30, std::nullopt, nullptr});
  writer.start();
  ChildGuard guard(writer);
  ASSERT_TRUE(testing::wait_until([&] {
    return read_any(log_file).find("[LogWriter]: Running LogWriter process") != std::string::npos;
  }));

  constexpr int kProcesses = 4;
  constexpr int kLines = 200;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = dcf::platform::fork_parked();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i) {
        producer.info("process " + std::to_string(p) + " line " + std::to_string(i));
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  dcf::testing::signal_process(writer.pid(), SIGTERM);
  dcf::testing::signal_process(writer.pid(), SIGINT);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(writer.is_alive());
  producer.info("last line of the parent");
  dcf::testing::signal_process(writer.pid(), SIGUSR1);
  ASSERT_TRUE(writer.join(std::chrono::seconds(20)));
  EXPECT_EQ(writer.exit_code(), 0);

  std::map<std::string, int> seen;
  for (const auto& line : all_lines(log_file, archive_dir)) {
    ++seen[line];
  }
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kLines; ++i) {
      std::string line =
          "[INFO][Producer]: process " + std::to_string(p) + " line " + std::to_string(i);
      ASSERT_EQ(seen[line], 1) << line;
    }
  }
  for (const char* line :
       {"[INFO][Producer]: last line of the parent",
        "[WARNING][LogWriter]: Received SIGTERM but it's masked and it will be ignored",
        "[WARNING][LogWriter]: Received SIGINT but it's masked and it will be ignored",
        "[INFO][LogWriter]: Received SIGUSR1. Stopping process gracefully ...",
        "[CRITICAL][LogWriter]: LogWriter process finished"}) {
    EXPECT_EQ(seen[line], 1) << line;
  }
  // Several rotations happened by size, each archive below the limit plus one batch.
  EXPECT_GT(std::distance(fs::directory_iterator(archive_dir), fs::directory_iterator()), 1);
}

// A stop sent the moment the child exists waits for the child's own handlers instead of
// killing it with the default action.
TEST(LogWriterProcess, StopSentRightAfterTheForkIsHandled) {
  testing::TempDir dir("writerearly");
  const fs::path log_file = dir / "DC_Faxon.log";
  LogQueue& queue = LogHandler::create_logging_queue();
  LogWriter writer(
      queue, {log_file.string(), (dir / "logs").string(), 1 << 20, 1 << 30, std::nullopt, nullptr});
  writer.start();
  ChildGuard guard(writer);
  dcf::testing::signal_process(writer.pid(), SIGTERM);
  dcf::testing::signal_process(writer.pid(), SIGUSR1);
  ASSERT_TRUE(writer.join(std::chrono::seconds(20)));
  EXPECT_EQ(writer.exit_code(), 0);
}

}  // namespace
}  // namespace dcf::log
