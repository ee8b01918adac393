#include "toolbox/retry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "platform/clock.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::toolbox {
namespace {

using dcf::log::ERROR;
using dcf::log::INFO;
using dcf::log::WARNING;
using dcf::testing::LogCapture;
using Lines = std::vector<std::pair<int, std::string>>;

// An error kind of a caller's own, which must reach it unchanged.
class CommandError : public dcf::Error {
 public:
  using dcf::Error::Error;
};

struct RetryTest : ::testing::Test {
  Lines lines() const {
    Lines result;
    for (auto& line : cap.lines()) {
      result.emplace_back(line.level, line.message);
    }
    return result;
  }

  // An operation that fails `failures` times ("fail 1", "fail 2", ...), each attempt taking
  // `duration` seconds of the manual clock, and then returns the attempt number.
  auto failing(int failures, double duration = 0.0) {
    return [this, failures, duration] {
      clock.advance(duration);
      ++calls;
      if (calls <= failures) {
        throw CommandError("fail " + std::to_string(calls));
      }
      return calls;
    };
  }

  dcf::platform::ManualClock clock;
  dcf::platform::ScopedClock scoped{clock};
  LogCapture cap{"test.retry"};
  dcf::log::Logger& logger = dcf::log::get_logger("test.retry");
  int calls = 0;
  // The AT command layer's default: one attempt.
  const RetryPolicy one_attempt{stop_after_attempt(1), 0.2};
};

TEST_F(RetryTest, SingleAttemptFailsWithTheOperationsOwnError) {
  EXPECT_THROW(retry(logger, "execute", one_attempt, failing(5)), CommandError);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(lines(), (Lines{{INFO, "execute attempt 1/1"},
                            {ERROR, "execute failed after 1 attempts. Elapsed time: 0.000s."}}));
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(RetryTest, CallOverridesApplyToThatCallOnly) {
  RetryPolicy three = one_attempt.with({.stop = stop_after_attempt(3)});
  EXPECT_EQ(retry(logger, "execute", three, failing(2)), 3);
  EXPECT_EQ(lines(), (Lines{{INFO, "execute attempt 1/3"},
                            {WARNING, "execute failed due to exception: fail 1. Retrying..."},
                            {INFO, "execute attempt 2/3"},
                            {WARNING, "execute failed due to exception: fail 2. Retrying..."},
                            {INFO, "execute attempt 3/3"}}));
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.2, 0.2}));

  cap.clear();
  calls = 0;
  EXPECT_THROW(retry(logger, "execute", one_attempt, failing(1)), CommandError);
  EXPECT_EQ(calls, 1);

  RetryPolicy sim = one_attempt.with({.stop = stop_after_attempt(3), .wait = 1.0});
  EXPECT_EQ(sim.wait, 1.0);
  EXPECT_EQ(one_attempt.wait, 0.2);
}

TEST_F(RetryTest, AllAttemptsFailingEndWithTheLastError) {
  RetryPolicy three{stop_after_attempt(3), 0.2};
  try {
    retry(logger, "update_required", three, failing(10));
    ADD_FAILURE() << "no error";
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "fail 3");
  }
  EXPECT_EQ(lines(),
            (Lines{{INFO, "update_required attempt 1/3"},
                   {WARNING, "update_required failed due to exception: fail 1. Retrying..."},
                   {INFO, "update_required attempt 2/3"},
                   {WARNING, "update_required failed due to exception: fail 2. Retrying..."},
                   {INFO, "update_required attempt 3/3"},
                   {ERROR, "update_required failed after 3 attempts. Elapsed time: 0.400s."}}));
}

TEST_F(RetryTest, FirstSuccessReturnsTheValueUnchanged) {
  struct Case {
    const char* name;
    StopCondition stop;
    Lines lines;
  } cases[] = {
      {"attempts", stop_after_attempt(3), {{INFO, "op attempt 1/3"}}},
      {"delay", stop_after_delay(5), {{INFO, "op attempt 1 - Elapsed time 0.000s."}}},
      {"combined", stop_after_attempt(3) | stop_after_delay(5), {}},
      {"never", StopCondition(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cap.clear();
    auto value = retry(logger, "op", RetryPolicy{c.stop, 1.0},
                       [] { return std::make_unique<std::string>("moved"); });
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, "moved");
    EXPECT_EQ(lines(), c.lines);
  }
  int ran = 0;
  retry(logger, "op", one_attempt, [&] { ++ran; });  // operations without a value too
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(RetryTest, StopAfterDelayCountsTheWholeElapsedTime) {
  // Attempts take 0.3 s and pauses 0.5 s: the second attempt ends at 1.1 s, past the 1 s limit.
  RetryPolicy policy{stop_after_delay(1.0), 0.5};
  EXPECT_THROW(retry(logger, "_wait_gpio_status_pin", policy, failing(10, 0.3)), CommandError);
  EXPECT_EQ(
      lines(),
      (Lines{{INFO, "_wait_gpio_status_pin attempt 1 - Elapsed time 0.000s."},
             {WARNING, "_wait_gpio_status_pin failed due to exception: fail 1. Retrying..."},
             {INFO, "_wait_gpio_status_pin attempt 2 - Elapsed time 0.800s."},
             {ERROR, "_wait_gpio_status_pin failed after 2 attempts. Elapsed time: 1.100s."}}));
}

TEST_F(RetryTest, CombinedStopWarnsAfterEveryFailureIncludingTheLast) {
  RetryPolicy policy{stop_after_attempt(2) | stop_after_delay(100), 0.0};
  EXPECT_THROW(retry(logger, "op", policy, [] { throw dcf::KeyError("slot"); }), dcf::KeyError);
  EXPECT_EQ(lines(), (Lines{{WARNING, "op failed due to exception: 'slot'. Retrying..."},
                            {WARNING, "op failed due to exception: 'slot'. Retrying..."},
                            {ERROR, "op failed after 2 attempts. Elapsed time: 0.000s."}}));
  // The delay limit of a combination ends the call as well.
  cap.clear();
  calls = 0;
  RetryPolicy by_time{stop_after_attempt(100) | stop_after_delay(1.0), 0.4};
  EXPECT_THROW(retry(logger, "op", by_time, failing(100)), CommandError);
  EXPECT_EQ(calls, 4);
}

TEST_F(RetryTest, PolicyPauseMakesThePausesAndAThrowEndsTheRetries) {
  // The pause of a policy replaces the clock's sleep, and survives a call's overrides.
  std::vector<double> pauses;
  RetryPolicy policy{stop_after_delay(300), 1.0, [&](double s) { pauses.push_back(s); }};
  EXPECT_EQ(retry(logger, "op", policy.with({.wait = 0.5}), failing(2)), 3);
  EXPECT_EQ(pauses, (std::vector<double>{0.5, 0.5}));
  EXPECT_TRUE(clock.sleeps().empty());
  // A pause that throws (its owner stopped) ends the call with that error at once.
  calls = 0;
  policy.pause = [](double) { throw dcf::RuntimeError("stopped"); };
  EXPECT_THROW(retry(logger, "op", policy, failing(100)), dcf::RuntimeError);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace dcf::toolbox
