#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/evse/exceptions.hpp"
#include "src/evse/framing/message_counter.hpp"
#include "tests/fixtures/log_capture.hpp"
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
                             "poll_ready()",          "reset_cache()",         "initialize()"};
const Lines hard_reset_calls{"set_current(0.000000)", "set_voltage(0.000000)", "hardware_reset()",
                             "hardware_reset()",      "poll_ready()",          "reset_cache()",
                             "initialize()"};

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

}  // namespace
}  // namespace dcf::evse::testing
