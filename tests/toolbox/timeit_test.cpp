/*
 * Checks timeit() and ScopedTimer by moving a manual clock and reading the captured log lines, so
 * the expected durations are exact and no test has to wait. Each measured scope ends in one line
 * with the name, the kind of function and the seconds to three decimals. It goes to the given
 * logger or, with a null logger, to "toolbox.timeit". The fixture captures both, so a line in the
 * wrong place is noticed as well.
 */
#include "toolbox/timeit.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "log/logger.hpp"
#include "platform/clock.hpp"
#include "tests/fixtures/log_capture.hpp"

namespace dcf::toolbox {
namespace {

using dcf::testing::LogCapture;

struct TimeitTest : ::testing::Test {
  dcf::platform::ManualClock clock;
  // Members are built in declaration order, so clock has to stand before the object that takes it.
  dcf::platform::ScopedClock scoped{clock};
  LogCapture own{"test.timeit"};
  LogCapture fallback{"toolbox.timeit"};
  dcf::log::Logger& logger = dcf::log::get_logger("test.timeit");
};

TEST_F(TimeitTest, WritesNameAndDurationAndReturnsTheValue) {
  struct Case {
    const char* name;
    double seconds;
    TimeitOptions options;
    int level;
    std::string line;
  } cases[] = {
      {"add_error",
       1.5,
       {.log_level = dcf::log::INFO},
       dcf::log::INFO,
       "Sync function add_error executed in 1.500 seconds"},
      {"_evse_iteration",
       0.0004,
       {},
       dcf::log::DEBUG,
       "Sync function _evse_iteration executed in 0.000 seconds"},
      {"_do",
       0.0126,
       {.asynchronous = true},
       dcf::log::DEBUG,
       "Async function _do executed in 0.013 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    own.clear();
    auto value = timeit(c.name, &logger, c.options, [&] {
      clock.advance(c.seconds);
      // A unique_ptr cannot be copied, so this compiles only if timeit hands the result on by
      // move.
      return std::make_unique<int>(7);
    });
    EXPECT_EQ(*value, 7);
    ASSERT_EQ(own.lines().size(), 1u);
    EXPECT_EQ(own.lines()[0].level, c.level);
    EXPECT_EQ(own.lines()[0].message, c.line);
  }
  EXPECT_TRUE(fallback.lines().empty());
}

TEST_F(TimeitTest, WithoutLoggerTheLineGoesToTheTimeitLoggerAtTheSameLevel) {
  {
    ScopedTimer timer("_save_logs", nullptr, {.log_level = dcf::log::INFO});
    clock.advance(2.0);
  }
  EXPECT_TRUE(
      fallback.contains(dcf::log::INFO, "Sync function _save_logs executed in 2.000 seconds"));
  EXPECT_TRUE(own.lines().empty());
}

TEST_F(TimeitTest, AFailingOperationWritesNoLine) {
  EXPECT_THROW(timeit("do", &logger, {}, []() -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // A timer that ends inside an unwinding that began elsewhere still writes when its own scope
  // ended normally.
  try {
    struct Unwinder {
      // std::uncaught_exceptions() is already 1 when inner starts and still 1 when it ends. A
      // timer that merely asked whether some exception is in flight would drop this line.
      ~Unwinder() { ScopedTimer inner("cleanup", &dcf::log::get_logger("test.timeit")); }
    } unwinder;
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(own.messages(),
            std::vector<std::string>{"Sync function cleanup executed in 0.000 seconds"});
}

TEST(Timeit, DebugLinePassesOnlyWhereTheThresholdAllowsIt) {
  LogCapture info_only("test.timeit.threshold", dcf::log::INFO);
  auto& logger = dcf::log::get_logger("test.timeit.threshold");
  timeit("_do", &logger, {}, [] {});
  EXPECT_TRUE(info_only.lines().empty());
  timeit("_do", &logger, {.log_level = dcf::log::INFO}, [] {});
  EXPECT_EQ(info_only.lines().size(), 1u);
}

}  // namespace
}  // namespace dcf::toolbox
