// The whole-program tests run in a PID namespace of their own: no process of the machine outside
// the run can be named, so none can be signalled.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"

namespace {

namespace fs = std::filesystem;

// The parent of `pid` as /proc names it; -1 when it cannot be read.
pid_t parent_of(pid_t pid) {
  const std::string stat = dcf::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) {
    return -1;
  }
  return static_cast<pid_t>(std::stol(stat.substr(stat.find(' ', name_end + 2) + 1)));
}

TEST(OwnPidNamespace, EveryProcessThatCanBeNamedIsOneOfTheRun) {
  if (::getpid() != 1) {
    GTEST_SKIP() << "the machine allows no PID namespace here (the test main says so)";
  }
  EXPECT_EQ(::getppid(), 0);  // the process that started the run lies outside
  dcf::testing::Child child(dcf::testing::start_child([] {
    ::pause();
    return 0;
  }));
  ASSERT_TRUE(child.running());
  int seen = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) {
      continue;
    }
    // Each leads up to this process through its parents.
    pid_t pid = static_cast<pid_t>(std::stol(name));
    for (int step = 0; pid > 1 && step < 64; ++step) {
      pid = parent_of(pid);
    }
    if (pid == -1) {
      continue;  // ended meanwhile
    }
    EXPECT_EQ(pid, 1) << name;
    ++seen;
  }
  EXPECT_GE(seen, 2);
  EXPECT_EQ(child.kill_and_wait(), 128 + SIGKILL);
}

}  // namespace
