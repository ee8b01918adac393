/*
 * Drives a connector's device resets and its return to idle against a scripted power stage, a
 * recorded list of device calls and a test clock. A reset takes the output to zero, sends the
 * reset codes, then polls the power stage until it is ready, the time runs out or a stop is set.
 * The return to idle wraps such a reset: it clears the ended session's data first and switches the
 * state last. The tests set failures or hooks beforehand, then compare the order of calls, the log
 * lines and the state left behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/evse/exceptions.hpp"
#include "src/evse/framing/message_counter.hpp"
#include "src/stm32/stm32.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/evse/evse/evse_fixture.hpp"

namespace dcf::evse::testing {
namespace {

using dcf::testing::LogCapture;
using Lines = std::vector<std::string>;

class DeviceResetTest : public EvseTest {
 protected:
  // One such line is logged per poll, so the count can be compared with `stage.polls`.
  size_t waiting_lines(const LogCapture& log) const {
    const auto messages = log.messages();
    return std::count(messages.begin(), messages.end(), "Waiting for STM32 to be ready ...");
  }
};

TEST_F(DeviceResetTest, PowerStageNeverReadyTimesOutAfterFifteenSeconds) {
  stage.ready = false;
  const LogCapture log("Evse-0", log::DEBUG);
  try {
    EvseTestAccess::reset_devices(*evse, ResetType::HARD);
    FAIL() << "no time-out";
  } catch (const RebootTimeout& e) {
    EXPECT_STREQ(e.what(), "STM32 is not ready after 15 seconds");
  }
  // Polls at 0, 0.25, ... 15.0 s: the first check after 15 s raises.
  EXPECT_EQ(stage.polls.load(), 61);
  EXPECT_EQ(waiting_lines(log), 61u);
  const auto sleeps = clock.sleeps();
  // The time is checked after each sleep: the 60th ends at exactly 15.0 s and still allows a poll,
  // the 61st ends at 15.25 s and raises.
  EXPECT_EQ(sleeps.size(), 61u);
  EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](double s) { return s == 0.25; }));
}

TEST_F(DeviceResetTest, AFailedReturnToIdleIsLoggedAndMadeAgainAfterAPause) {
  // This state throws on each step, so a step made during the pause would show both as a call and
  // as a new fault.
  EvseTestAccess::switch_to(
      *evse, scripted_state(calls, [](std::string&) { throw ChargeError("Isolation lost"); }));
  stage.ready = false;
  const Pass failed = pass();
  EXPECT_EQ(failed.lines, (Lines{"VA virired error. Isolation lost",
                                 "Going to initial state. reset_type: ResetType.HARD",
                                 "Error rebooting STM32. STM32 is not ready after 15 seconds",
                                 "Returning to idle again in 0.5 s"}));
  // The switch to idle comes after the reset, so a reset that times out leaves the old state in
  // place.
  EXPECT_EQ(evse->tstate(), "TScript");
  // The passes of the pause (0.1 s each) make nothing; the first after it returns to idle.
  stage.ready = true;
  // Drops the step that failed, so the count below covers the pause alone.
  calls.clear();
  const int waited = passes_until([&] { return evse->tstate() == "TIdle"; });
  // 0.5 s at 0.1 s a pass makes 5 passes; one either way is allowed.
  EXPECT_GE(waited, 4);
  EXPECT_LE(waited, 6);
  EXPECT_EQ(calls.count("TScript.step()"), 0u);
  EXPECT_EQ(clock.sleeps().back(), 0.1);

  // Back to normal passes.
  const Pass normal = pass();
  EXPECT_EQ(normal.lines, Lines{});
}

TEST_F(DeviceResetTest, NoRecoveryOnceTheProcessIsStopping) {
  bool failed_once = false;
  // Throws on the first step only, so the pass after the stop can show a plain step.
  EvseTestAccess::switch_to(*evse, scripted_state(calls, [&](std::string&) {
    if (!failed_once) {
      failed_once = true;
      throw ChargeError("Isolation lost");
    }
  }));
  // A stop comes during the wait for the power stage: the return ends there, the module is not
  // initialised, and no further return is owed.
  calls.fail("initialize()", std::make_exception_ptr(dcf::RuntimeError("no answer")));
  stage.ready = false;
  // Set from within a poll, so the stop arrives when the reset is already waiting.
  stage.on_poll = [this] { EvseTestAccess::stop_event(*evse).set(); };
  const Pass stopped = pass();
  EXPECT_EQ(stopped.lines,
            (Lines{"VA virired error. Isolation lost",
                   "Going to initial state. reset_type: ResetType.HARD",
                   "Stopping VA virired. Stop of the charging process during the reset of the "
                   "devices"}));
  // The fault is an error; the stop is none.
  EXPECT_EQ(stopped.errors, Lines{"VA virired error. Isolation lost"});
  EXPECT_EQ(calls.count("initialize()"), 0U);
  // The old state is stepped once and no device is called: the broken-off return is not taken up
  // again.
  const Pass next = pass();
  EXPECT_EQ(next.calls, Lines{"TScript.step()"});
}

TEST_F(DeviceResetTest, AStopEndsTheWaitAtItsNextPass) {
  stage.ready = false;
  stage.on_poll = [this] {
    // The poll is counted before this hook runs, so a count that stays at 3 means no poll followed
    // the stop.
    if (stage.polls == 3) {
      EvseTestAccess::stop_event(*evse).set();
    }
  };
  // A reset broken off is not reported as done.
  EXPECT_THROW(EvseTestAccess::reset_devices(*evse, ResetType::HARD), StopEvent);
  EXPECT_EQ(stage.polls.load(), 3);
}

TEST_F(DeviceResetTest, FailuresOfTheResetCalls) {
  const auto error = std::make_exception_ptr(morlan::stm32::SpiException("link down"));
  {
    SCOPED_TRACE("inside the reset threads: logged, the wait follows");
    // The module and the power stage are each reset by this call, so both fail and each logs its
    // own line.
    calls.fail("hardware_reset()", error);
    const LogCapture log("Evse-0", log::ERROR);
    EXPECT_NO_THROW(EvseTestAccess::reset_devices(*evse, ResetType::HARD));
    Lines lines;
    for (const auto& line : log.messages()) {
      // Only the first line of each message is compared.
      lines.push_back(line.substr(0, line.find('\n')));
    }
    // The two threads may log in either order.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (Lines{"Reset of the communication module failed. link down",
                            "Reset of the power stage failed. link down"}));
    // A poll as the last call shows that the wait ran although both resets had failed.
    EXPECT_EQ(calls.calls().back(), "poll_ready()");
  }
  calls.clear_failures();
  calls.clear();
  {
    SCOPED_TRACE("the soft reset's first call: passed on before any thread");
    calls.fail("software_reset()", error);
    EXPECT_THROW(EvseTestAccess::reset_devices(*evse, ResetType::SOFT),
                 morlan::stm32::SpiException);
    // The whole list is compared, so nothing follows the failed call, not even a poll.
    EXPECT_EQ(calls.calls(),
              (Lines{"set_current(0.000000)", "set_voltage(0.000000)", "software_reset()"}));
  }
  calls.clear_failures();
  calls.clear();
  {
    SCOPED_TRACE("no member: nothing touched");
    try {
      // The type is checked before the output is zeroed, hence the empty call list below.
      EvseTestAccess::reset_devices(*evse, static_cast<ResetType>(7));
      FAIL() << "accepted";
    } catch (const dcf::ValueError& e) {
      EXPECT_STREQ(e.what(), "Invalid reset type: 7");
    }
    EXPECT_EQ(calls.calls(), Lines{});
  }
}

// Whatever the output was left on, each reset brings it to 0 A before its codes, also when the
// link fails the zero; a reset that completes lets the car's targets drive the output again.
TEST_F(DeviceResetTest, EachResetZeroesTheOutputBeforeItsCodes) {
  struct Case {
    ResetType type;
    bool zero_fails;
    // Only the start of the call list; what follows is not compared in order. With a failing link
    // the current is tried three times before the voltage is set.
    Lines first_calls;
  };
  const Case cases[] = {
      {ResetType::SOFT,
       false,
       {"set_current(0.000000)", "set_voltage(0.000000)", "software_reset()"}},
      {ResetType::HARD, false, {"set_current(0.000000)", "set_voltage(0.000000)"}},
      {ResetType::HARD,
       true,
       {"set_current(0.000000)", "set_current(0.000000)", "set_current(0.000000)",
        "set_voltage(0.000000)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(reset_type_name(c.type) + (c.zero_fails ? " zero fails" : ""));
    calls.clear();
    calls.clear_failures();
    if (c.zero_fails) {
      // Matches on the start of the call's text, so it fails whatever the current is.
      calls.fail("set_current(", std::make_exception_ptr(morlan::stm32::SpiException("down")));
    }
    EXPECT_NO_THROW(EvseTestAccess::reset_devices(*evse, c.type));
    const Lines made = calls.calls();
    // Guards the next check, whose end iterator would lie beyond a shorter list.
    ASSERT_GE(made.size(), c.first_calls.size());
    EXPECT_EQ(Lines(made.begin(), made.begin() + static_cast<long>(c.first_calls.size())),
              c.first_calls);
    // A hard reset makes one call for the module and one for the power stage; a soft reset makes
    // none of this kind.
    EXPECT_EQ(calls.count("hardware_reset()"), c.type == ResetType::HARD ? 2u : 0u);
    EXPECT_FALSE(EvseTestAccess::output(*evse).stopped());
  }
  // A power stage that never gets ready leaves the output stopped.
  calls.clear_failures();
  stage.ready = false;
  EXPECT_THROW(EvseTestAccess::reset_devices(*evse, ResetType::HARD), RebootTimeout);
  // The output is released only by a reset that completes, so the car's targets cannot drive a
  // stage that is not ready.
  EXPECT_TRUE(EvseTestAccess::output(*evse).stopped());
}

TEST_F(DeviceResetTest, ReturnToIdleInItsOrder) {
  // A module already marked as initialised is not initialised again; the rest of the order is the
  // same.
  for (const bool initialized : {false, true}) {
    SCOPED_TRACE(initialized);
    EvseTestAccess::switch_to(*evse, "T7");
    open_request();
    EvseTestAccess::charge(*evse).set_control_pilot(9.0);
    count(0x8A, 2);
    // Request and live hash must exist beforehand, or finding them deleted would prove nothing.
    ASSERT_FALSE(volatile_server().keys("auth:req-0").empty());
    ASSERT_FALSE(live().empty());
    EvseTestAccess::flags(*evse).initialized(initialized);
    Lines seen_at_led_reset;
    // Runs inside the return, at the moment the LED cache is reset, and records what has been done
    // by then.
    workers.on_reset_cache = [&] {
      // The ended session's late word, while its devices are reset, counts for no session.
      count(0x8C);
      seen_at_led_reset = {
          volatile_server().keys("auth:req-0").empty() ? "request deleted" : "request kept",
          live().empty() ? "live hash deleted" : "live hash kept",
          framing::MessageCounter::instance().entries().empty() ? "counts cleared" : "counts kept",
          calls.count("software_reset()") == 2 ? "module reset" : "module not reset"};
    };
    calls.clear();
    EvseTestAccess::goto_initial_state(*evse, ResetType::SOFT);
    EXPECT_EQ(seen_at_led_reset,
              (Lines{"request deleted", "live hash deleted", "counts cleared", "module reset"}));
    Lines tail = calls.calls();
    // Drops the reset's own calls before this point. If "reset_cache()" was not called, the list
    // ends up empty and the comparison fails.
    tail.erase(tail.begin(), std::find(tail.begin(), tail.end(), "reset_cache()"));
    // The emergency thread's latch is cleared with the switch: no emergency outlives the return.
    Lines expected{"reset_cache()", "initialize()", "emergency.reset()",
                   "set_current_state(TIdle)"};
    if (initialized) {
      // Entry 1 is "initialize()".
      expected.erase(expected.begin() + 1);
    }
    EXPECT_EQ(tail, expected);
    EXPECT_EQ(evse->tstate(), "TIdle");
    // Nothing counts at the idle connector; the next session counts from its SLAC state on.
    count(0x8C);
    EXPECT_EQ(framing::MessageCounter::instance().get_count(tstates::V2G_MOD_ID, 0x8C), 0u);
    // Leaving idle starts the counting at zero: the message that came at idle is not added
    // afterwards, while the next one counts as 1.
    EvseTestAccess::switch_to(*evse, "T0");
    EXPECT_EQ(framing::MessageCounter::instance().get_count(tstates::V2G_MOD_ID, 0x8C), 0u);
    count(0x87);
    EXPECT_EQ(framing::MessageCounter::instance().get_count(tstates::V2G_MOD_ID, 0x87), 1u);
  }
}

}  // namespace
}  // namespace dcf::evse::testing
