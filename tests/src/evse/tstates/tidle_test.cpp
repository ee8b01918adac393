#include <gtest/gtest.h>

#include "src/evse/tstates/state_table.hpp"
#include "src/evse/tstates/tidle.hpp"
#include "src/stm32/stm32.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/evse/tstates/state_fixture.hpp"

namespace dcf::evse::testing {
namespace {

using dcf::testing::LogCapture;
using Lines = std::vector<std::string>;

class TIdleTest : public StateTest {
 protected:
  void set_locked(bool locked) { charging_store().set_config("BASIC", "locked", locked, 0); }
  static bool has_request() { return volatile_server().exists({"auth:req-0"}) == 1; }
};

TEST_F(TIdleTest, TheBaseIsFoundButCannotBeBuilt) {
  try {
    tstates::get_state_class(toolbox::Json("TBase")).make({wb, power_stage, *output, *charge, 0});
    FAIL() << "TBase was built";
  } catch (const dcf::NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Subclasses must override _do method");
  }
}

TEST_F(TIdleTest, ALockedConnectorDoesNothingUntilUnlocked) {
  set_locked(true);
  charge->set_control_pilot(9.0);  // B
  auto idle = make<tstates::TIdle>();
  const LogCapture log("TIdle");
  for (int pass = 0; pass < 3; ++pass) {
    idle->step();
  }
  EXPECT_FALSE(has_request());
  EXPECT_EQ(calls.calls(), Lines{});
  EXPECT_EQ(idle->next_state(), "TIdle");
  EXPECT_TRUE(log.contains(log::DEBUG, "Charger locked"));
  EXPECT_FALSE(log.contains(log::INFO, "EV connected"));

  // Unlocking acts at the next pass; the request is made once per stay.
  set_locked(false);
  charge->set_control_pilot(12.0);  // A
  idle->step();
  EXPECT_TRUE(has_request());
  volatile_server().delete_(toolbox::Json("auth:req-0"));
  idle->step();
  EXPECT_FALSE(has_request());
  // A new stay opens a new one.
  make<tstates::TIdle>()->step();
  EXPECT_TRUE(has_request());
}

TEST_F(TIdleTest, WaitsForPilotB) {
  auto idle = make<tstates::TIdle>();
  const LogCapture log("TIdle", log::INFO);
  idle->step();  // no pilot measured yet: as A
  charge->set_control_pilot(12.0);
  idle->step();
  for (double volts : {6.0, 3.0, 0.0, -10.0}) {  // C, D, E, F
    charge->set_control_pilot(volts);
    idle->step();
  }
  EXPECT_EQ(
      log.messages(),
      (Lines{"Running TIdle", "MSGCounter for state TIdle: {}", "Wait until an EV connects ...",
             "Running TIdle", "MSGCounter for state TIdle: {}", "Wait until an EV connects ...",
             "Running TIdle", "MSGCounter for state TIdle: {}", "CP in wrong state: C",
             "Running TIdle", "MSGCounter for state TIdle: {}", "CP in wrong state: D",
             "Running TIdle", "MSGCounter for state TIdle: {}", "CP in wrong state: E",
             "Running TIdle", "MSGCounter for state TIdle: {}", "CP in wrong state: F"}));
  EXPECT_EQ(calls.calls(), Lines{});
  EXPECT_EQ(idle->next_state(), "TIdle");
}

TEST_F(TIdleTest, PilotBStartsASessionUnlessARebootRuns) {
  charge->set_control_pilot(9.0);
  auto idle = make<tstates::TIdle>();
  volatile_server().set("reboot:status", toolbox::Json::parse(R"({"reason": "time"})"));
  const LogCapture log("TIdle", log::INFO);
  idle->step();
  idle->step();
  EXPECT_EQ(calls.calls(), Lines{});
  EXPECT_EQ(idle->next_state(), "TIdle");
  EXPECT_TRUE(log.contains(log::WARNING, "Reboot in progress. Can not start charge."));

  volatile_server().delete_(toolbox::Json("reboot:status"));
  idle->step();
  EXPECT_EQ(calls.calls(), Lines{"set_state(0)"});
  EXPECT_EQ(idle->next_state(), "T0");
}

TEST_F(TIdleTest, ARaisingPowerStageNamesNothing) {
  charge->set_control_pilot(9.0);
  calls.fail("set_state(", std::make_exception_ptr(
                               morlan::stm32::SpiException("Error in STM32 SPI communications.")));
  auto idle = make<tstates::TIdle>();
  EXPECT_THROW(idle->step(), morlan::stm32::SpiException);
  EXPECT_EQ(idle->next_state(), "TIdle");

  // A power stage that only answers false still lets the session start.
  calls.clear_failures();
  power_stage.set_state_result = false;
  idle->step();
  EXPECT_EQ(idle->next_state(), "T0");
}

TEST_F(TIdleTest, EachStayAnnouncesTheIdleConnectorOnce) {
  redis_utils::PubSub sub = confirmed_subscription(persistent_server(), "OCPP:BROADCAST");
  auto first = make<tstates::TIdle>();
  first->step();
  first->step();
  auto second = make<tstates::TIdle>();
  const auto messages = next_messages(sub, 2);
  EXPECT_EQ(messages, (Lines{R"({"type": "car_disconnected", "data": {"conn_id": 0}})",
                             R"({"type": "car_disconnected", "data": {"conn_id": 0}})"}));
  EXPECT_TRUE(stays_quiet(sub));
}

}  // namespace
}  // namespace dcf::evse::testing
