#include <gtest/gtest.h>

#include "error_reporting/handler.hpp"
#include "src/evse/comm_module/warning.hpp"
#include "src/evse/exceptions.hpp"
#include "src/evse/tstates/t18.hpp"
#include "src/evse/tstates/t25.hpp"
#include "src/evse/tstates/t26.hpp"
#include "src/evse/tstates/t34.hpp"
#include "src/stm32/stm32.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/evse/tstates/state_fixture.hpp"

namespace dcf::evse::testing {
namespace {

using dcf::testing::LogCapture;
using morlan::stm32::ParsedAlarm;
using morlan::stm32::PowerModuleFault;
using morlan::stm32::Stm32Alarm;
using Lines = std::vector<std::string>;

class EmergencyTest : public StateTest {};

// --- the EV branch ---

TEST_F(EmergencyTest, T18ClosesTheChargeAndSends18) {
  open_request();
  start_session();
  clock.advance(60.0);
  auto t18 = make<tstates::T18>();
  // The output at 0 A on entry, before anything else, then the last sample of the charge; no
  // target of the car after it.
  EXPECT_EQ(calls.calls(), (Lines{"set_current(0.000000)", "set_voltage(0.000000)", "get_voltage()",
                                  "get_current()"}));
  EXPECT_TRUE(output->stopped());
  EXPECT_EQ(backlog().size(), 1u);
  EXPECT_EQ(stored_hash(persistent_server(), "charge-0:0a1b2c3d4e5f6071")["end"],
            "2026-03-01 10:01:00");
  calls.clear();
  t18->step();
  EXPECT_EQ(calls.calls(), Lines{"set_state(18)"});
  EXPECT_EQ(t18->next_state(), "T25");
}

TEST_F(EmergencyTest, T18WhoseCommandFailsNamesNothing) {
  calls.fail("set_state(", std::make_exception_ptr(
                               morlan::stm32::SpiException("Error in STM32 SPI communications.")));
  auto t18 = make<tstates::T18>();
  EXPECT_THROW(t18->step(), morlan::stm32::SpiException);
  EXPECT_EQ(t18->next_state(), "T18");
}

TEST_F(EmergencyTest, T25EndsTheSessionWhetherOrNotThePowerStageReaches25) {
  struct Case {
    int state;
    Lines errors;
  };
  const std::vector<Case> cases{
      {25, {}},
      {18, {"Timeout waiting for STM32 state change to 25. Still in state 18"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    calls.clear();
    clock.clear_sleeps();
    power_stage.state = c.state;
    const LogCapture log("T25", log::ERROR);
    try {
      make<tstates::T25>()->step();
      FAIL() << "the session did not end";
    } catch (const EndOfCharge& e) {
      EXPECT_STREQ(e.what(), "EV emergency stop completed");
    }
    EXPECT_EQ(calls.calls(), (Lines{"controlPilotSetDutyCycle(100)", "wait_for_state(25)"}));
    EXPECT_NEAR(slept(), 5.0, 1e-6);
    EXPECT_EQ(log.messages(), c.errors);
  }
}

TEST_F(EmergencyTest, T25WhoseDutyCycleFailsTakesNoPause) {
  calls.fail("controlPilotSetDutyCycle", std::make_exception_ptr(comm_module::Warning(
                                             "Module did not accept command mod_id: 41, "
                                             "sub_id: 68, return code: 4")));
  EXPECT_THROW(make<tstates::T25>()->step(), comm_module::Warning);
  EXPECT_EQ(clock.sleeps(), std::vector<double>{});
  EXPECT_EQ(calls.calls(), Lines{"controlPilotSetDutyCycle(100)"});
}

// --- the EVSE branch ---

TEST_F(EmergencyTest, T26FromIdleReportsTheShutdownAndQueuesNothing) {
  redis_utils::PubSub sub = confirmed_subscription(volatile_server(), "whitebeet-flag-change");
  const LogCapture log("T26", log::WARNING);
  auto t26 = make<tstates::T26>();
  EXPECT_EQ(log.messages(),
            Lines{"Charge has not started. Refusing to send end charge telemetry."});
  EXPECT_EQ(backlog(), Lines{});
  EXPECT_EQ(flags.status(), whitebeet::EvseStatus::EMERGENCY_SHUTDOWN);
  const auto messages = next_messages(sub, 1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(toolbox::Json::parse(messages[0])["status"], 5);
  t26->step();
  EXPECT_EQ(calls.calls(),
            (Lines{"set_current(0.000000)", "set_voltage(0.000000)", "set_state(26)"}));
  EXPECT_TRUE(output->stopped());
  EXPECT_EQ(t26->next_state(), "T34");
}

TEST_F(EmergencyTest, T26DuringAChargeClosesIt) {
  open_request();
  start_session();
  make<tstates::T26>();
  EXPECT_EQ(backlog().size(), 1u);
  EXPECT_FALSE(stored_hash(persistent_server(), "charge-0:0a1b2c3d4e5f6071").empty());
}

// A stage that has not taken its zero may still deliver: the charge is not closed by the state
// but left owed to the charging process, which closes it once the stage has the zero.
TEST_F(EmergencyTest, T26WhileTheStageOwesItsZeroLeavesTheCloseOwed) {
  open_request();
  start_session();
  power_stage.owes_zero = true;
  bool close_owed = false;
  tstates::T26 t26(
      tstates::StateArgs{wb, power_stage, *output, *charge, 0, nullptr, nullptr, &close_owed});
  EXPECT_TRUE(close_owed);
  EXPECT_TRUE(backlog().empty());
  EXPECT_EQ(charge->charge_end(), std::nullopt);
  EXPECT_TRUE(output->stopped());
}

TEST_F(EmergencyTest, T34WaitsForState34) {
  power_stage.states = {26};
  auto t34 = make<tstates::T34>();
  EXPECT_EQ(calls.calls(), Lines{"controlPilotSetDutyCycle(0)"});
  const LogCapture log("T34", log::DEBUG);
  for (int pass = 0; pass < 20; ++pass) {
    t34->step();
  }
  EXPECT_EQ(calls.count("get_state()"), 20u);
  EXPECT_EQ(calls.count("get_alarms()"), 0u);
  EXPECT_EQ(calls.count("poll_interruption()"), 0u);
  size_t waiting = 0;
  for (const auto& line : log.messages()) {
    waiting += line == "Waiting STM32 to be in t34" ? 1 : 0;
  }
  EXPECT_EQ(waiting, 20u);
  EXPECT_EQ(faults(), Lines{});
}

TEST_F(EmergencyTest, T34WithoutAlarmsResolvesTheOpenRecords) {
  error_reporting::ErrorHandler().add_error(error_reporting::ErrorCode::STM32_ALARM,
                                            "STM32-EMERGENCY_BUTTON_ALARM");
  power_stage.states = {34};
  auto t34 = make<tstates::T34>();
  try {
    t34->step();
    FAIL() << "the session did not end";
  } catch (const EndOfCharge& e) {
    EXPECT_STREQ(e.what(), "EVSE emergency stop completed");
  }
  EXPECT_EQ(faults(), Lines{"STM32_ALARM|STM32-EMERGENCY_BUTTON_ALARM|resolved"});
}

TEST_F(EmergencyTest, T34RecordsTheAlarmsOnceInOrder) {
  power_stage.states = {34};
  power_stage.alarms = {
      {ParsedAlarm(Stm32Alarm::EMERGENCY_BUTTON_ALARM), ParsedAlarm(PowerModuleFault::PFC_FAULT)}};
  power_stage.interruption = {true, true, false};
  auto t34 = make<tstates::T34>();
  const LogCapture log("T34", log::WARNING);
  const LogCapture filed("ErrorHandler", log::WARNING);
  t34->step();
  t34->step();
  EXPECT_EQ(faults(), (Lines{"STM32_ALARM|PM_FAULT-PFC_FAULT|open",
                             "STM32_ALARM|STM32-EMERGENCY_BUTTON_ALARM|open"}));
  EXPECT_THROW(t34->step(), EndOfCharge);
  EXPECT_EQ(calls.count("get_alarms()"), 1u);
  EXPECT_EQ(log.messages(),
            Lines{"Alarms: " + morlan::stm32::alarms_repr(*std::begin(power_stage.alarms))});
  EXPECT_EQ(filed.messages(),
            (Lines{"Adding error ErrorCode.STM32_ALARM: STM32-EMERGENCY_BUTTON_ALARM",
                   "Adding error ErrorCode.STM32_ALARM: PM_FAULT-PFC_FAULT"}));
  EXPECT_EQ(faults(), (Lines{"STM32_ALARM|PM_FAULT-PFC_FAULT|resolved",
                             "STM32_ALARM|STM32-EMERGENCY_BUTTON_ALARM|resolved"}));
}

// One power stage serves both connectors: each connector's branch reads the same alarm, and it is
// recorded once; a later stay after its resolution records it anew.
TEST_F(EmergencyTest, T34OfEachConnectorRecordsASharedAlarmOnce) {
  power_stage.states = {34};
  power_stage.alarms = {{ParsedAlarm(Stm32Alarm::EMERGENCY_BUTTON_ALARM)}};
  power_stage.interruption = {true};
  auto first = make<tstates::T34>();
  auto second = make<tstates::T34>();
  first->step();
  second->step();
  EXPECT_EQ(faults(), Lines{"STM32_ALARM|STM32-EMERGENCY_BUTTON_ALARM|open"});
  power_stage.interruption = {false};
  EXPECT_THROW(first->step(), EndOfCharge);
  EXPECT_THROW(second->step(), EndOfCharge);
  EXPECT_EQ(faults(), Lines{"STM32_ALARM|STM32-EMERGENCY_BUTTON_ALARM|resolved"});
  power_stage.interruption = {true};
  make<tstates::T34>()->step();
  EXPECT_EQ(faults(), (Lines{"STM32_ALARM|STM32-EMERGENCY_BUTTON_ALARM|open",
                             "STM32_ALARM|STM32-EMERGENCY_BUTTON_ALARM|resolved"}));
}

TEST_F(EmergencyTest, T34ReadsAlarmsUntilItGetsSome) {
  power_stage.states = {34};
  power_stage.alarms = {{}, {}, {ParsedAlarm(Stm32Alarm::EMERGENCY_BUTTON_ALARM)}};
  power_stage.interruption = {true};
  auto t34 = make<tstates::T34>();
  for (int pass = 0; pass < 5; ++pass) {
    t34->step();
  }
  EXPECT_EQ(calls.count("get_alarms()"), 3u);
  EXPECT_EQ(faults(), Lines{"STM32_ALARM|STM32-EMERGENCY_BUTTON_ALARM|open"});
}

}  // namespace
}  // namespace dcf::evse::testing
