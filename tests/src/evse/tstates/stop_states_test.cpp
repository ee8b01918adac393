#include <gtest/gtest.h>

#include "src/evse/comm_module/warning.hpp"
#include "src/evse/exceptions.hpp"
#include "src/evse/tstates/state_table.hpp"
#include "src/evse/tstates/t10.hpp"
#include "src/evse/tstates/t11.hpp"
#include "src/evse/tstates/t13.hpp"
#include "src/evse/tstates/t16.hpp"
#include "src/evse/tstates/t17.hpp"
#include "src/evse/tstates/t18.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/evse/tstates/state_fixture.hpp"

namespace dcf::evse::testing {
namespace {

using dcf::testing::LogCapture;
using Lines = std::vector<std::string>;

class StopStatesTest : public StateTest {
 protected:
  std::unique_ptr<tstates::TBase> build(const std::string& name) {
    return tstates::get_state_class(std::string_view(name))
        .make({wb, power_stage, *output, *charge, 0});
  }
};

TEST_F(StopStatesTest, TheNormalStopWalk) {
  open_request();
  start_session();
  clock.advance(60.0);
  auto t10 = build("T10");
  t10->step();
  t10->step();
  EXPECT_EQ(t10->next_state(), "T10");
  count(0x8A);
  t10->step();
  ASSERT_EQ(t10->next_state(), "T11");

  // Building T11 closes the charge, its last sample taken, before any power-stage command.
  auto t11 = build("T11");
  EXPECT_EQ(calls.calls(), (Lines{"get_voltage()", "get_current()"}));
  ASSERT_EQ(backlog().size(), 1u);
  EXPECT_NE(backlog()[0].find("\"class_name\": \"EndChargeCommand\""), std::string::npos);
  EXPECT_EQ(stored_hash(persistent_server(), "charge-0:0a1b2c3d4e5f6071")["end"],
            "2026-03-01 10:01:00");
  t11->step();
  ASSERT_EQ(t11->next_state(), "T12");

  power_stage.states = {11, 12, std::nullopt, 13};
  auto t12 = build("T12");
  for (int pass = 0; pass < 4; ++pass) {
    t12->step();
  }
  ASSERT_EQ(t12->next_state(), "T13");

  charge->set_control_pilot(9.0);  // B
  auto t13 = build("T13");
  t13->step();
  ASSERT_EQ(t13->next_state(), "T14");
  auto t14 = build("T14");
  t14->step();
  EXPECT_EQ(t14->next_state(), "T15");
  auto t15 = build("T15");
  t15->step();
  EXPECT_EQ(t15->next_state(), "T16");

  // A session stop counted earlier lets T16 pass at once.
  count(0x8C);
  auto t16 = build("T16");
  t16->step();
  EXPECT_EQ(t16->next_state(), "T17");

  const Lines commands{"set_state(11)", "set_state(14)", "set_state(15)"};
  Lines sent;
  for (const auto& call : calls.calls()) {
    if (call.rfind("set_state(", 0) == 0) {
      sent.push_back(call);
    }
  }
  EXPECT_EQ(sent, commands);
  EXPECT_EQ(backlog().size(), 1u);
}

// A car whose demand lapsed was zeroed by the DC stream: T10 ends its session itself through the
// EV emergency branch at its next pass, the charge closed and stamped where the zero came, not
// where the main loop got to it, and the car's late session stop no emergency of its own.
TEST_F(StopStatesTest, ASilentCarsSessionEndsAtOnceStampedAtItsZero) {
  open_request();
  start_session();
  in_car_demand();
  clock.advance(60.0);
  output->demand_expected(clock.monotonic());
  auto t10 = build("T10");
  t10->step();
  EXPECT_EQ(t10->next_state(), "T10");
  clock.advance(PowerOutput::DEMAND_SILENCE + 0.1);
  ASSERT_EQ(output->watch(clock.monotonic()), PowerOutput::Lapse::demand_silent);
  clock.advance(1.0);  // a main loop held up meanwhile
  t10->step();
  EXPECT_EQ(t10->next_state(), "T18");
  EXPECT_TRUE(flags.charge_stopped());
  build("T18");
  EXPECT_EQ(stored_hash(persistent_server(), "charge-0:0a1b2c3d4e5f6071")["end"],
            "2026-03-01 10:01:00");
  EXPECT_EQ(backlog().size(), 1u);
}

TEST_F(StopStatesTest, T13WaitsForTheCarToLeavePilotC) {
  struct Case {
    std::optional<double> volts;
    std::string outcome;  // next state or error text
  };
  const std::vector<Case> cases{
      {12.0, "T14"},                   // A: already unplugged
      {9.0, "T14"},                    // B
      {6.0, "T13"},                    // C
      {3.0, "Unexpected cp_state 3"},  // D
      {0.0, "Unexpected cp_state 4"},  // E
      {-10.0, "Unexpected cp_state 5"},
      {std::nullopt, "Unexpected cp_state None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    charge->reset();
    calls.clear();
    if (c.volts) {
      charge->set_control_pilot(*c.volts);
    }
    auto t13 = build("T13");
    const LogCapture log("T13", log::WARNING);
    std::string outcome;
    try {
      t13->step();
      t13->step();
      outcome = t13->next_state();
    } catch (const dcf::RuntimeError& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    const bool moved = c.outcome == "T14";
    EXPECT_EQ(calls.count("set_state(14)"), moved ? 2u : 0u);
    EXPECT_EQ(log.messages().size(), c.outcome == "T13" ? 2u : 0u);
  }
}

TEST_F(StopStatesTest, T16WaitsOnlyForTheSessionStop) {
  count(0x8E);  // a session error does not let it pass
  auto t16 = build("T16");
  for (int pass = 0; pass < 10; ++pass) {
    t16->step();
  }
  EXPECT_EQ(t16->next_state(), "T16");
  count(0x8C, 2);
  t16->step();
  EXPECT_EQ(t16->next_state(), "T17");
}

// T17 with a pilot script: the pilot state of each pass, one pass every 0.1 s from its
// construction.
TEST_F(StopStatesTest, T17EndsOnPilotAAndRestoresTheDutyCycleOnce) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, double>> script;  // (passes, volts)
    std::vector<int> command_passes;             // passes in which 100 % was sent
    bool ended;
  };
  const std::vector<Case> cases{
      {"A at once", {{1, 12.0}}, {}, true},
      {"B for 3 s then A", {{30, 9.0}, {1, 12.0}}, {}, true},
      {"B for 10 s", {{100, 9.0}}, {51}, false},
      {"C for 6 s", {{60, 6.0}}, {51}, false},
      {"A in the pass where the 5 s run out", {{51, 9.0}, {1, 12.0}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    auto t17 = build("T17");
    std::vector<int> command_passes;
    bool ended = false;
    int pass = 0;
    for (const auto& [passes, volts] : c.script) {
      for (int i = 0; i < passes && !ended; ++i, ++pass) {
        charge->set_control_pilot(volts);
        const size_t before = calls.count("controlPilotSetDutyCycle(100)");
        try {
          t17->step();
        } catch (const EndOfCharge& e) {
          EXPECT_STREQ(e.what(), "Normal charge completed");
          ended = true;
        }
        if (calls.count("controlPilotSetDutyCycle(100)") > before) {
          command_passes.push_back(pass);
        }
        clock.advance(0.1);
      }
    }
    EXPECT_EQ(command_passes, c.command_passes);
    EXPECT_EQ(ended, c.ended);
    EXPECT_EQ(t17->next_state(), "T17");
  }
}

TEST_F(StopStatesTest, T17LinesOnEveryPass) {
  auto t17 = build("T17");
  const LogCapture log("T17", log::INFO);
  charge->set_control_pilot(9.0);
  t17->step();
  charge->set_control_pilot(6.0);
  t17->step();
  EXPECT_EQ(log.messages(), (Lines{"Running T17", "MSGCounter for state T17: {}",
                                   "Waiting control pilot state A ...", "Running T17",
                                   "MSGCounter for state T17: {}", "Invalid CP state C"}));
}

TEST_F(StopStatesTest, T17AFailingCommandLeavesTheFlagClear) {
  auto t17 = build("T17");
  charge->set_control_pilot(9.0);
  clock.advance(5.5);
  calls.fail("controlPilotSetDutyCycle", std::make_exception_ptr(comm_module::Warning(
                                             "Module did not accept command mod_id: 41, "
                                             "sub_id: 68, return code: 4")));
  EXPECT_THROW(t17->step(), comm_module::Warning);
  calls.clear_failures();
  t17->step();
  t17->step();
  EXPECT_EQ(calls.count("controlPilotSetDutyCycle(100)"), 2u);
}

}  // namespace
}  // namespace dcf::evse::testing
