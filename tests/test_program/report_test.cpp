#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "tests/fixtures/files.hpp"
#include "tests/fixtures/scoped_env.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/tied_program.hpp"

namespace dcf::testing {
namespace {

using namespace std::chrono_literals;

// Two subjects of the report test below, which runs them through ctest; on their own they pass
// and skip. The shared set-up fails when DCF_FAIL_SHARED_SET_UP is set.
class SharedSetUpSubject : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("DCF_FAIL_SHARED_SET_UP") != nullptr) {
      FAIL() << "the shared set-up failed, as the report test asks";
    }
  }
};

TEST_F(SharedSetUpSubject, RunsOnceItsSuiteIsSetUp) {
  SUCCEED();
}

TEST(SkipSubject, SkipsItself) {
  GTEST_SKIP() << "a test that skips itself";
}

// The line of ctest's report that names `test`.
std::string report_line(const std::string& report, const std::string& test) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Test #") != std::string::npos &&
        line.find(" " + test + " ") != std::string::npos) {
      return line;
    }
  }
  return "";
}

// A suite whose shared set-up failed fails the run: its tests are never counted as skipped, as
// a test that skips itself is.
TEST(TestProgramReport, ASuiteWhoseSharedSetUpFailedFailsTheRun) {
  const ScopedEnv fail("DCF_FAIL_SHARED_SET_UP", "1");
  const TempDir dir("report");
  const std::string log = (dir / "ctest.log").string();
  dcf::testing::Child ctest =
      start_tied_program({DCF_CTEST_COMMAND, "--test-dir", DCF_TESTS_BINARY_DIR, "-R",
                          "^(SharedSetUpSubject|SkipSubject)\\."},
                         log);
  int status = 0;
  const auto patience = std::chrono::steady_clock::now() + 120s;
  while (!ctest.reap_if_ended(&status)) {
    ASSERT_LT(std::chrono::steady_clock::now(), patience) << "ctest did not end";
    std::this_thread::sleep_for(20ms);
  }
  const std::string report = read_file(log);
  ASSERT_LT(status, 128) << report;  // not ended by a signal
  EXPECT_NE(status, 0) << report;
  EXPECT_NE(report_line(report, "SharedSetUpSubject.RunsOnceItsSuiteIsSetUp").find("Failed"),
            std::string::npos)
      << report;
  EXPECT_NE(report_line(report, "SkipSubject.SkipsItself").find("Skipped"), std::string::npos)
      << report;
}

}  // namespace
}  // namespace dcf::testing
