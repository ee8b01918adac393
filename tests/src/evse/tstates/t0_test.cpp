#include <gtest/gtest.h>

#include "src/evse/exceptions.hpp"
#include "src/evse/tstates/t0.hpp"
#include "src/stm32/stm32.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/evse/tstates/state_fixture.hpp"

namespace dcf::evse::testing {
namespace {

using dcf::testing::LogCapture;
using whitebeet::SLACState;
using Lines = std::vector<std::string>;

const Lines V2G_START{"slac_get_state()", "v2gSetMode(1)", "v2gEvseSetConfiguration()",
                      "v2gEvseSetDcChargingParameters()", "v2gEvseStartListen()"};

class T0Test : public StateTest {
 protected:
  // A T0 whose match has just completed (its first pass saw READY).
  std::unique_ptr<tstates::T0> matched() {
    wb.slac_states = {SLACState::READY};
    auto t0 = make<tstates::T0>();
    t0->step();
    calls.clear();
    return t0;
  }
};

TEST_F(T0Test, MatchingFollowsTheModulesState) {
  wb.slac_states = {SLACState::STARTING,
                    SLACState::STARTED_BUT_NOT_RUNNING,
                    SLACState::STARTED_BUT_NOT_RUNNING,
                    SLACState::RUNNING,
                    SLACState::RUNNING,
                    SLACState::RUNNING};
  auto t0 = make<tstates::T0>();
  for (int pass = 0; pass < 6; ++pass) {
    t0->step();
  }
  EXPECT_EQ(calls.calls(),
            (Lines{"slac_get_state()", "slac_get_state()", "slacStartMatching()",
                   "slac_get_state()", "slacStartMatching()", "slac_get_state()",
                   "controlPilotSetDutyCycle(5)", "slac_get_state()", "slac_get_state()"}));
  EXPECT_NEAR(slept(), 1.5, 1e-6);
  EXPECT_EQ(t0->next_state(), "T0");
}

TEST_F(T0Test, ThePauseEndsWhenTheProcessStops) {
  wb.slac_states = {SLACState::RUNNING};
  wb.stop_requested = true;
  make<tstates::T0>()->step();
  EXPECT_EQ(clock.sleeps(), std::vector<double>{});
}

TEST_F(T0Test, ThePassThatSeesReadyDoesNothingElse) {
  free_charger(true);
  charge->evcc_id("00aabbccddee");
  count(0x82);
  count(0x84);
  power_stage.state = 1;
  wb.slac_states = {SLACState::READY};
  const LogCapture log("T0", log::INFO);
  auto t0 = make<tstates::T0>();
  t0->step();
  EXPECT_EQ(calls.calls(), V2G_START);
  EXPECT_TRUE(log.contains(log::INFO, "SLAC completed successfully"));
  EXPECT_FALSE(t0->car_connected_handled);
  EXPECT_EQ(t0->next_state(), "T0");

  // The next pass answers the car and hands over, in that order.
  calls.clear();
  t0->step();
  EXPECT_TRUE(t0->car_connected_handled);
  EXPECT_EQ(calls.calls(), (Lines{"v2gEvseSetAuthorizationStatus(True)", "wait_for_state(1)"}));
  EXPECT_EQ(t0->next_state(), "T1");
}

TEST_F(T0Test, AFullCarIsAuthorisedButHeld) {
  free_charger(true);
  charge->soc(100);
  count(0x82);
  count(0x84);
  power_stage.state = 1;
  auto t0 = matched();
  const LogCapture log("T0", log::INFO);
  for (int pass = 0; pass < 3; ++pass) {
    t0->step();
  }
  EXPECT_EQ(calls.calls(), Lines{"v2gEvseSetAuthorizationStatus(True)"});
  size_t held = 0;
  for (const auto& line : log.messages()) {
    held += line == "Current SOC 100% >= max SOC 100%. Charge will not start." ? 1 : 0;
  }
  EXPECT_EQ(held, 3u);
  EXPECT_EQ(t0->next_state(), "T0");
}

TEST_F(T0Test, AnUnauthorisedCarWaitsAndIsNotAnswered) {
  free_charger(false);
  count(0x82);
  auto t0 = matched();
  const LogCapture log("T0", log::INFO);
  for (int pass = 0; pass < 3; ++pass) {
    t0->step();
  }
  EXPECT_EQ(calls.calls(), Lines{});
  size_t waiting = 0;
  for (const auto& line : log.messages()) {
    waiting += line == "Waiting charge authorization ..." ? 1 : 0;
  }
  EXPECT_EQ(waiting, 3u);

  // Authorised later: answered once.
  free_charger(true);
  t0->step();
  t0->step();
  EXPECT_EQ(calls.calls(), Lines{"v2gEvseSetAuthorizationStatus(True)"});
}

TEST_F(T0Test, AFailedMatchIsFiledAndEndsTheSession) {
  wb.slac_states = {SLACState::FAILURE};
  const LogCapture log("T0", log::WARNING);
  try {
    make<tstates::T0>()->step();
    FAIL() << "no end of charge";
  } catch (const EndOfCharge& e) {
    EXPECT_STREQ(e.what(), "SLAC failure");
  }
  EXPECT_EQ(calls.calls(), (Lines{"slac_get_state()", "controlPilotSetDutyCycle(0)"}));
  EXPECT_NEAR(slept(), 5.0, 1e-6);
  EXPECT_EQ(faults(), Lines{"SLAC|SLAC failed|open"});
  EXPECT_EQ(log.messages(), Lines{"SLAC matching failure. Reporting ..."});
}

TEST_F(T0Test, APowerStageThatDoesNotReachOneFailsTheHandOver) {
  free_charger(true);
  count(0x84);
  power_stage.state = 0;
  auto t0 = matched();
  try {
    t0->step();
    FAIL() << "handed over";
  } catch (const morlan::stm32::Stm32Timeout& e) {
    EXPECT_STREQ(e.what(), "Timeout waiting for STM32 state change to 1. Still in state 0");
  }
  EXPECT_EQ(t0->next_state(), "T0");
}

TEST_F(T0Test, ACarIsAnnouncedOncePerVisit) {
  redis_utils::PubSub sub = confirmed_subscription(persistent_server(), "OCPP:BROADCAST");
  auto first = matched();
  first->step();  // no EVCC id yet
  charge->evcc_id("");
  first->step();
  first->step();
  charge->evcc_id("00aabbccddee");
  auto second = matched();
  second->step();
  second->step();
  EXPECT_EQ(next_messages(sub, 2),
            (Lines{R"({"type": "car_connected", "data": {"conn_id": 0, "evcc_id": ""}})",
                   R"({"type": "car_connected", "data": {"conn_id": 0, )"
                   R"("evcc_id": "00aabbccddee"}})"}));
  EXPECT_TRUE(stays_quiet(sub));
}

}  // namespace
}  // namespace dcf::evse::testing
