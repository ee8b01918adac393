#include <gtest/gtest.h>

#include "src/evse/tstates/t1.hpp"
#include "src/evse/tstates/t2.hpp"
#include "src/stm32/stm32.hpp"
#include "tests/src/evse/tstates/state_fixture.hpp"

namespace dcf::evse::testing {
namespace {

using Lines = std::vector<std::string>;

class ChargeStartTest : public StateTest {};

TEST_F(ChargeStartTest, T1StartsOnPilotCOnly) {
  struct Case {
    const char* what;
    std::optional<double> pilot_volts;
    bool set_state_result;
    int passes;
    Lines calls;
    std::string next;  // the named state, or the error text
    bool started;
  };
  const std::vector<Case> cases{
      {"B", 9.0, true, 20, {}, "T1", false},
      {"C", 6.0, true, 1, {"set_state(2)"}, "T2", true},
      {"C, refused by the power stage", 6.0, false, 1, {"set_state(2)"}, "T2", true},
      {"A", 12.0, true, 1, {}, "Invalid charge point control pilot state: 0", false},
      {"F", -10.0, true, 1, {}, "Invalid charge point control pilot state: 5", false},
      {"none", std::nullopt, true, 1, {}, "Invalid charge point control pilot state: None", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dcf::testing::RedisPair::get().flush_all();
    charge->reset();
    calls.clear();
    open_request();
    charge->session_id("0a1b2c3d4e5f6071");
    if (c.pilot_volts) {
      charge->set_control_pilot(*c.pilot_volts);
    }
    power_stage.set_state_result = c.set_state_result;
    auto t1 = make<tstates::T1>();
    std::string outcome;
    try {
      for (int pass = 0; pass < c.passes; ++pass) {
        t1->step();
      }
      outcome = t1->next_state();
    } catch (const dcf::RuntimeError& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.next);
    EXPECT_EQ(calls.calls(), c.calls);
    EXPECT_EQ(charge->charge_start().has_value(), c.started);
    EXPECT_EQ(backlog().size(), c.started ? 1u : 0u);
  }
}

TEST_F(ChargeStartTest, T1StartsTheRecordBeforeThePowerStage) {
  open_request();
  charge->session_id("0a1b2c3d4e5f6071");
  charge->set_control_pilot(6.0);
  calls.fail("set_state(", std::make_exception_ptr(
                               morlan::stm32::SpiException("Error in STM32 SPI communications.")));
  auto t1 = make<tstates::T1>();
  EXPECT_THROW(t1->step(), morlan::stm32::SpiException);
  EXPECT_TRUE(charge->charge_start());
  EXPECT_EQ(backlog().size(), 1u);
  EXPECT_EQ(t1->next_state(), "T1");
}

TEST_F(ChargeStartTest, T2WaitsForState4WithoutATimeOut) {
  power_stage.states = {2, 3, std::nullopt, 3, 4};
  auto t2 = make<tstates::T2>();
  for (int pass = 0; pass < 4; ++pass) {
    t2->step();
    EXPECT_EQ(t2->next_state(), "T2");
  }
  t2->step();
  EXPECT_EQ(t2->next_state(), "T3");
  EXPECT_EQ(calls.count("get_state()"), 5u);
  EXPECT_EQ(calls.count("set_state("), 0u);
}

}  // namespace
}  // namespace dcf::evse::testing
