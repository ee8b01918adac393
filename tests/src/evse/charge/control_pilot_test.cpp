/*
 * Feeds control-pilot voltages to a charge and checks the state, the voltage and the live hash
 * that result. An accepted reading changes all three; a refused one throws and changes none. The
 * state comes from the configured ranges, searched in their stored order, so that order decides
 * wherever two ranges hold the same voltage.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/evse/charge/charge.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/src/evse/charge/charge_fixture.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse {
namespace {

using dcf::testing::wait_until;
using testing::charging_store;
using testing::volatile_server;
using toolbox::Json;
using utils::ControlPilotState;

class ControlPilot : public testing::ChargeTest {};

TEST_F(ControlPilot, TheFirstRangeInStoredOrderThatHoldsTheVoltageWins) {
  // The cases sit on the range ends, which are inclusive: 11.0 ends both A and B and goes to A,
  // the earlier one, while 10.99 is in B alone.
  const struct {
    double volts;
    std::optional<ControlPilotState> state;  // none: refused
  } cases[] = {
      {14.0, ControlPilotState::A},  {14.01, std::nullopt},         {12.0, ControlPilotState::A},
      {11.0, ControlPilotState::A},  {10.99, ControlPilotState::B}, {7.0, ControlPilotState::B},
      {6.0, ControlPilotState::C},   {5.0, ControlPilotState::C},   {3.0, ControlPilotState::D},
      {2.0, ControlPilotState::D},   {0.0, ControlPilotState::E},   {-2.0, ControlPilotState::E},
      {-2.01, ControlPilotState::F}, {-14.0, ControlPilotState::F}, {-14.01, std::nullopt},
  };
  for (const auto& c : cases) {
    // Taken before the call, to compare with after a refusal: 14.01 must leave A and 14.0 from the
    // case before.
    const auto held = charge->get_cp_state();
    const double held_volts = charge->get_cp_voltage();
    if (c.state) {
      charge->set_control_pilot(c.volts);
      EXPECT_EQ(charge->get_cp_state(), c.state) << c.volts;
      EXPECT_EQ(charge->get_cp_voltage(), c.volts);
      EXPECT_EQ(live()["cp_state"], std::to_string(static_cast<int>(*c.state))) << c.volts;
    } else {
      try {
        charge->set_control_pilot(c.volts);
        ADD_FAILURE() << c.volts << " was accepted";
      } catch (const dcf::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid control pilot voltage " + Json(c.volts).dump());
      }
      EXPECT_EQ(charge->get_cp_state(), held);  // the last accepted reading stays
      EXPECT_EQ(charge->get_cp_voltage(), held_volts);
    }
  }
  EXPECT_EQ(live(), Json::parse(R"({"cp_voltage": "-14.0", "cp_state": "5"})"));
}

TEST_F(ControlPilot, EveryReadingWritesBothFieldsInOneHash) {
  charge->set_control_pilot(12.0);
  EXPECT_EQ(live(), Json::parse(R"({"cp_voltage": "12.0", "cp_state": "0"})"));
  // With the hash gone, a write skipped for an unchanged reading would show as an empty hash.
  volatile_server().delete_(charge->_redis_current_key());
  charge->set_control_pilot(12.0);  // the same reading again is written again
  EXPECT_EQ(live(), Json::parse(R"({"cp_voltage": "12.0", "cp_state": "0"})"));
}

TEST_F(ControlPilot, ARefusedReadingAfterResetLeavesNoHash) {
  charge->set_control_pilot(9.0);
  charge->reset();
  EXPECT_THROW(charge->set_control_pilot(20.0), dcf::ValueError);
  EXPECT_EQ(charge->get_cp_state(), std::nullopt);
  EXPECT_EQ(charge->get_cp_voltage(), 0.0);
  EXPECT_EQ(live(), Json::object());
}

TEST_F(ControlPilot, TheStoredOrderIsNeverSorted) {
  // F comes before E and is widened to reach 2, so both hold -2 to 2.
  charging_store().set_config("BASIC", "cp_range", Json::parse(R"({
      "A": {"min": 11, "max": 14}, "B": {"min": 7, "max": 11}, "C": {"min": 5, "max": 7},
      "D": {"min": 2, "max": 5}, "F": {"min": -14, "max": 2}, "E": {"min": -2, "max": 2}})"));
  // The new ranges reach the charge with a delay; 0.0 gives E under the former ones, so F shows
  // that they are in force.
  ASSERT_TRUE(wait_until([&] { return charge->_get_from_voltage(0.0) == ControlPilotState::F; }));
  // Both F and E hold -2.0; ranges sorted by name would give E.
  charge->set_control_pilot(-2.0);
  EXPECT_EQ(charge->get_cp_state(), ControlPilotState::F);
}

}  // namespace
}  // namespace dcf::evse
