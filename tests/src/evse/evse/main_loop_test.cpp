#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/evse/comm_module/warning.hpp"
#include "src/evse/exceptions.hpp"
#include "src/evse/framing/message_counter.hpp"
#include "src/stm32/stm32.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/evse/evse/evse_fixture.hpp"

namespace dcf::evse::testing {
namespace {

using dcf::testing::LogCapture;
using threads::EmergencyType;
using Lines = std::vector<std::string>;

Lines sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The calls of a soft or hard return to idle up to TIdle, the output zeroed first.
const Lines soft_reset_calls{"set_current(0.000000)", "set_voltage(0.000000)", "software_reset()",
                             "set_state(35)",         "software_reset()",      "set_state(35)",
                             "poll_ready()",          "reset_cache()",         "initialize()",
                             "emergency.reset()"};
const Lines hard_reset_calls{"set_current(0.000000)", "set_voltage(0.000000)", "hardware_reset()",
                             "hardware_reset()",      "poll_ready()",          "reset_cache()",
                             "initialize()",          "emergency.reset()"};

Lines plus(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class MainLoopTest : public EvseTest {};

TEST_F(MainLoopTest, OnePassOfTheStateMachine) {
  struct Case {
    std::string name;
    std::optional<EmergencyType> emergency;
    // The scripted state's step; with `primed`, one pass runs it before the pass measured, so
    // that the successor it names is looked at.
    StateScript script;
    bool primed;
    Lines lines;
    Lines calls;
    std::string state_after;
  };
  const auto throws = [](auto error) { return [error](std::string&) { throw error; }; };
  const std::vector<Case> cases{
      {"EV emergency",
       EmergencyType::EV,
       [](std::string& next) { next = "T7"; },
       true,
       {"EV emergency detected", "Switching to state T18"},
       // The output at 0 A before the emergency's code.
       {"set_current_state(T18)", "set_current(0.000000)", "set_voltage(0.000000)",
        "emergency.reset()", "set_state(18)"},
       "T18"},
      {"EVSE emergency",
       EmergencyType::EVSE,
       [](std::string& next) { next = "T7"; },
       true,
       {"EVSE emergency detected", "Switching to state T26"},
       {"set_current_state(T26)", "set_current(0.000000)", "set_voltage(0.000000)",
        "emergency.reset()", "set_state(26)"},
       "T26"},
      {"unchanged name", std::nullopt, nullptr, true, {}, {"TScript.step()"}, "TScript"},
      {"unknown successor",
       std::nullopt,
       [](std::string& next) { next = "T99"; },
       true,
       {"Unexpected VA virired error. State T99 does not exist",
        "Going to initial state. reset_type: ResetType.HARD", "Switching to state TIdle"},
       plus({"set_current_state(TIdle)"}, hard_reset_calls),
       "TIdle"},
      {"end of charge",
       std::nullopt,
       throws(EndOfCharge("Normal charge completed")),
       false,
       {"Restarting charge. Normal charge completed",
        "Going to initial state. reset_type: ResetType.SOFT", "Switching to state TIdle"},
       plus({"TScript.step()", "set_current_state(TIdle)"}, soft_reset_calls),
       "TIdle"},
      {"charge error",
       std::nullopt,
       throws(ChargeError("Isolation lost")),
       false,
       {"VA virired error. Isolation lost", "Going to initial state. reset_type: ResetType.HARD",
        "Switching to state TIdle"},
       plus({"TScript.step()", "set_current_state(TIdle)"}, hard_reset_calls),
       "TIdle"},
      {"stop event",
       std::nullopt,
       throws(StopEvent("Detected stop event in receive_next_frame")),
       false,
       {"Stopping VA virired. Detected stop event in receive_next_frame"},
       {"TScript.step()"},
       "TScript"},
      {"other failure",
       std::nullopt,
       throws(dcf::RuntimeError("Unexpected cp_state 4")),
       false,
       {"Unexpected VA virired error. Unexpected cp_state 4",
        "Going to initial state. reset_type: ResetType.HARD", "Switching to state TIdle"},
       plus({"TScript.step()", "set_current_state(TIdle)"}, hard_reset_calls),
       "TIdle"},
      {"a throw of no error type",
       std::nullopt,
       throws(42),
       false,
       {"Unexpected VA virired error. unknown error",
        "Going to initial state. reset_type: ResetType.HARD", "Switching to state TIdle"},
       plus({"TScript.step()", "set_current_state(TIdle)"}, hard_reset_calls),
       "TIdle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EvseTestAccess::switch_to(*evse, scripted_state(calls, c.script));
    workers.emergency.reset();
    if (c.primed) {
      EvseTestAccess::iterate(*evse);
    }
    workers.emergency = c.emergency;
    const Pass p = pass();
    EXPECT_EQ(p.lines, c.lines);
    // The two reset threads run side by side: a pass that resets is compared without order.
    if (std::count(c.calls.begin(), c.calls.end(), "poll_ready()") != 0) {
      EXPECT_EQ(sorted(p.calls), sorted(c.calls));
    } else {
      EXPECT_EQ(p.calls, c.calls);
    }
    EXPECT_EQ(evse->tstate(), c.state_after);
    EXPECT_EQ(clock.sleeps(), std::vector<double>{0.1});
  }
}

// A failed exchange with the power stage in a state's step: in a session it is the stage's
// silence, latched as the station's emergency and entered on the next pass; outside one it is
// any other failure, a hard return to idle.
TEST_F(MainLoopTest, AFailedPowerStageExchangeInASessionIsTheStationsEmergency) {
  const auto stage_fails = [](std::string&) {
    throw morlan::stm32::SpiException("Error in STM32 SPI communications.");
  };
  struct Case {
    bool in_session;
    Lines lines;
    std::string state_after;
  };
  for (const Case& c :
       {Case{true, {"Power stage exchange failed. Error in STM32 SPI communications."}, "TScript"},
        Case{false,
             {"Unexpected VA virired error. Error in STM32 SPI communications.",
              "Going to initial state. reset_type: ResetType.HARD", "Switching to state TIdle"},
             "TIdle"}}) {
    SCOPED_TRACE(c.in_session);
    EvseTestAccess::switch_to(*evse, scripted_state(calls, stage_fails));
    workers.emergency.reset();
    workers.names_stage_failures = c.in_session;
    const Pass failed = pass();
    EXPECT_EQ(failed.lines, c.lines);
    EXPECT_EQ(failed.calls.at(1), "emergency.name_power_stage_failure()");
    EXPECT_EQ(evse->tstate(), c.state_after);
    if (c.in_session) {
      const Pass next = pass();
      EXPECT_EQ(next.lines, (Lines{"EVSE emergency detected", "Switching to state T26"}));
      EXPECT_EQ(evse->tstate(), "T26");
    }
  }
}

// An emergency whose state cannot be entered: the connector returns to idle, and the emergency
// ends with that return whatever failed: the next pass stays in idle.
TEST_F(MainLoopTest, AnEmergencyWhoseStateFailsEndsWithTheReturnToIdle) {
  EvseTestAccess::switch_to(*evse, scripted_state(calls, nullptr));
  workers.on_set_current_state = [](std::string_view state) {
    if (state == "T18") {
      throw dcf::RuntimeError("store unreachable");
    }
  };
  workers.emergency = EmergencyType::EV;
  const Pass failed = pass();
  EXPECT_EQ(failed.lines, (Lines{"EV emergency detected", "Switching to state T18",
                                 "Unexpected VA virired error. store unreachable",
                                 "Going to initial state. reset_type: ResetType.HARD",
                                 "Switching to state TIdle"}));
  ASSERT_EQ(evse->tstate(), "TIdle");
  const Pass next = pass();
  EXPECT_EQ(next.lines, Lines{});
  EXPECT_EQ(evse->tstate(), "TIdle");
}

// A stop command, by the state and the session it finds.
TEST_F(MainLoopTest, AStopCommandBeforeChargingEndsTheSessionBeforeAnyPower) {
  struct Case {
    std::string state;
    bool session_started;
    bool charge_started;  // the car's start-charging request came
    Evse::StopOutcome outcome;
    Lines calls;  // of the next pass, the state's own step left out
    std::string state_after;
  };
  const Lines rest{"set_current(0.000000)", "set_voltage(0.000000)", "set_state(35)"};
  const std::vector<Case> cases{
      // The car told through the module's stop; the charge closed after its last sample; then
      // the car's session stop is awaited.
      {"T3", true, false, Evse::StopOutcome::session_ending,
       plus(rest,
            {"v2gEvseStopCharging()", "get_voltage()", "get_current()", "set_current_state(T16)"}),
       "T16"},
      // SLAC still running, no session to stop: the unplug is awaited.
      {"T0", false, false, Evse::StopOutcome::session_ending,
       plus(rest, {"set_current_state(T17)"}), "T17"},
      // A running charge is stopped as before, through the car.
      {"T10", true, true, Evse::StopOutcome::charge_stopping, {}, "T10"},
      {"TIdle", false, false, Evse::StopOutcome::nothing, {}, "TIdle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    dcf::testing::RedisPair::get().flush_all();
    Charge& record = EvseTestAccess::charge(*evse);
    record.reset();
    whitebeet::WhitebeetFlags& flags = EvseTestAccess::flags(*evse);
    flags.reset();
    flags.session_started(c.session_started);
    flags.charge_started(c.charge_started);
    open_request();
    if (c.session_started) {
      record.session_id("0a1b2c3d4e5f6071");
      record.start();
    }
    EvseTestAccess::switch_to(*evse, c.state);
    calls.clear();
    EXPECT_EQ(evse->stop_on_command(), c.outcome);
    EXPECT_EQ(calls.calls(), c.outcome == Evse::StopOutcome::charge_stopping
                                 ? Lines{"stop_ongoing_charge()"}
                                 : Lines{});
    calls.clear();
    const Pass p = pass();
    Lines made;
    for (const auto& call : p.calls) {
      if (call.rfind("get_state()", 0) != 0 && call.rfind("wait_for_state", 0) != 0) {
        made.push_back(call);
      }
    }
    if (c.state_after == c.state) {
      EXPECT_EQ(std::count(made.begin(), made.end(), "set_current(0.000000)"), 0);
    } else {
      made.resize(std::min(made.size(), c.calls.size()));
      EXPECT_EQ(made, c.calls);
      EXPECT_TRUE(flags.charge_stopped());
      EXPECT_TRUE(EvseTestAccess::output(*evse).stopped());
    }
    EXPECT_EQ(evse->tstate(), c.state_after);
    // Only a started charge is closed: one end message, one record.
    EXPECT_EQ(backlog().size(), c.state == "T3" ? 1u : 0u);
  }
}

// A stop of a running charge, by command or by a stop condition: the car is told at once and
// the output reaches 0 A at the end of the car's grace, whatever the car does; a driver that
// cannot tell the car brings the output to 0 A at once, and its failure reaches the caller.
TEST_F(MainLoopTest, AStopOfARunningChargeReachesZeroWithinTheCarsGrace) {
  for (const bool driver_fails : {false, true}) {
    SCOPED_TRACE(driver_fails ? "the driver fails" : "the car told");
    whitebeet::WhitebeetFlags& flags = EvseTestAccess::flags(*evse);
    flags.reset();
    flags.session_started(true);
    flags.charge_started(true);
    PowerOutput& gate = EvseTestAccess::output(*evse);
    gate.rearm();
    EvseTestAccess::charge(*evse).start();
    EvseTestAccess::switch_to(*evse, "T10");
    ASSERT_TRUE(gate.follow(400, 40).has_value());
    calls.clear();
    if (driver_fails) {
      calls.fail("stop_ongoing_charge(",
                 std::make_exception_ptr(comm_module::Warning("Module refused the command")));
      EXPECT_THROW(evse->stop_on_command(), comm_module::Warning);
      calls.clear_failures();
      EXPECT_TRUE(gate.stopped());
      EXPECT_EQ(calls.calls(),
                (Lines{"stop_ongoing_charge()", "set_current(0.000000)", "set_voltage(0.000000)"}));
      continue;
    }
    const double decided = clock.monotonic();
    EXPECT_EQ(evse->stop_on_command(), Evse::StopOutcome::charge_stopping);
    // The stop condition's repeated calls keep the first deadline.
    clock.advance(0.3);
    evse->evse_stop();
    EXPECT_EQ(gate.watch(decided + PowerOutput::CAR_STOP_GRACE - 0.01), PowerOutput::Lapse::none);
    EXPECT_EQ(gate.watch(decided + PowerOutput::CAR_STOP_GRACE), PowerOutput::Lapse::stop_overdue);
    EXPECT_EQ(calls.calls(), (Lines{"stop_ongoing_charge()", "stop_ongoing_charge()",
                                    "set_current(0.000000)", "set_voltage(0.000000)"}));
  }
}

// A charge that ends while the power stage owes its zero may still draw: the main loop closes it
// at its first pass after the stage has the zero, and a return to idle meanwhile closes it at
// once; either way the last sample's power counts until then (what is known to flow).
TEST_F(MainLoopTest, AChargeEndedWhileTheStageOwesItsZeroClosesWhereItsEnergyEnds) {
  Charge& record = EvseTestAccess::charge(*evse);
  for (const bool return_to_idle : {false, true}) {
    SCOPED_TRACE(return_to_idle ? "a return to idle meanwhile" : "the stage takes the zero");
    const std::string session = return_to_idle ? "0a0b0c0d0e0f0102" : "0102030405060708";
    record.reset();
    record.session_id(session);
    record.start();
    record.register_measures(400.0, 100.0);
    const double sampled_at = clock.monotonic();
    const std::size_t queued = backlog().size();
    stage.owes_zero = true;
    EvseTestAccess::switch_to(*evse, "T26");
    pass();
    EXPECT_EQ(backlog().size(), queued) << "closed while the stage owed its zero";
    clock.advance(2.0);
    const double closed_at = clock.monotonic();
    if (return_to_idle) {
      EvseTestAccess::goto_initial_state(*evse, ResetType::HARD);
    } else {
      stage.owes_zero = false;
      pass();
    }
    EXPECT_EQ(backlog().size(), queued + 1);
    const auto saved = stored_hash(persistent_server(), Charge::get_redis_key(0, session));
    ASSERT_FALSE(saved.empty());
    // The sample's power held up to the close.
    EXPECT_NEAR(std::stod(saved.at("energy").get<std::string>()),
                400.0 * 100.0 * (closed_at - sampled_at) / 3600, 1e-6);
    stage.owes_zero = false;
  }
}

}  // namespace
}  // namespace dcf::evse::testing
