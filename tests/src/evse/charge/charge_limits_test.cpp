#include <gtest/gtest.h>

#include "src/evse/charge/charge.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/src/evse/charge/charge_fixture.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse {
namespace {

using dcf::testing::wait_until;
using testing::charging_store;
using testing::volatile_server;
using toolbox::Json;

class ChargeLimits : public testing::ChargeTest {};

TEST_F(ChargeLimits, TargetsAreCutToTheChargersMaximum) {
  const struct {
    bool voltage;
    Number given;
    const char* stored;  // as JSON: a whole number stays apart from a decimal
  } cases[] = {
      {true, 1200, "1000"},  {true, 1000.0, "1000"}, {true, 450.5, "450.5"}, {false, 200, "133"},
      {false, 133.0, "133"}, {false, -5, "-5"},      {false, 99.5, "99.5"},
  };
  for (const auto& c : cases) {
    if (c.voltage) {
      charge->setEvTargetVoltage(c.given);
    } else {
      charge->setEvTargetCurrent(c.given);
    }
    const Number held = c.voltage ? charge->ev_target_voltage() : charge->ev_target_current();
    EXPECT_EQ(toolbox::dump_json(Json(held)), c.stored) << to_string(c.given);
  }
  EXPECT_EQ(live(), Json::object());  // targets are never copied to the live hash
}

TEST_F(ChargeLimits, RemainingTimesAreWrittenOnlyWhenTheyChange) {
  charge->setEvRemainingTimeToFullSOC(0);  // as held after a reset: nothing written
  EXPECT_EQ(live(), Json::object());

  charge->setEvRemainingTimeToFullSOC(90);
  charge->setEvRemainingTimeToBulkSOC(30.5);
  EXPECT_EQ(
      live(),
      Json::parse(
          R"({"ev_remaining_time_to_full_soc": "90", "ev_remaining_time_to_bulk_soc": "30.5"})"));
  volatile_server().delete_(charge->_redis_current_key());
  charge->setEvRemainingTimeToFullSOC(90.0);  // equal in value: not written again
  EXPECT_EQ(live(), Json::object());
  charge->setEvRemainingTimeToFullSOC(60);
  EXPECT_EQ(live(), Json::parse(R"({"ev_remaining_time_to_full_soc": "60"})"));

  charge->reset();
  charge->setEvRemainingTimeToBulkSOC(0);
  EXPECT_EQ(live(), Json::object());
}

TEST_F(ChargeLimits, CarValuesAreStoredAsGiven) {
  charge->setEvMaxCurrent(125.5);
  charge->setEvMinCurrent(1);
  charge->setEvMaxVoltage(920);
  charge->setEvMinVoltage(150.0);
  charge->setEvMaxPower(150000);
  charge->setEvMinPower(0.5);
  EXPECT_EQ(Json({charge->getEvMaxCurrent(), charge->getEvMinCurrent(), charge->getEvMaxVoltage(),
                  charge->getEvMinVoltage(), charge->getEvMaxPower(), charge->getEvMinPower()}),
            Json::parse("[125.5, 1, 920, 150.0, 150000, 0.5]"));
  EXPECT_EQ(Json({charge->getEvseMaxCurrent(), charge->getEvseMaxVoltage(),
                  charge->getEvseMinCurrent(), charge->getEvseMinVoltage()}),
            Json::parse("[133, 1000, 0, 0]"));
  EXPECT_EQ(charge->getEvseDeltaVoltage(), 0.5);
  EXPECT_EQ(charge->getEvseDeltaCurrent(), 0.5);
}

// The user's limit and the maximum SoC follow their connector's settings at the next read; the
// derated power is the lower of the user's limit and the temperature-derated maximum.
TEST_F(ChargeLimits, ObservedSettingsFollowTheirOwnConnector) {
  Charge other(1);
  EXPECT_EQ(charge->evse_user_power(), 20000);
  EXPECT_EQ(charge->derated_power(), 20000);
  EXPECT_EQ(charge->max_soc(), 100);

  charging_store().set_config("BASIC", "power", 5000, 1);
  charging_store().set_config("BASIC", "power", 15000, 0);
  charging_store().set_config("BASIC", "max_soc", 80, 0);
  ASSERT_TRUE(wait_until([&] { return charge->max_soc() == 80; }));
  EXPECT_EQ(charge->derated_power(), 15000);
  EXPECT_EQ(charge->evse_user_power(), 15000);
  ASSERT_TRUE(wait_until([&] { return other.derated_power() == 5000; }));
  EXPECT_EQ(other.max_soc(), 100);

  PowerDerating::instance()._set_cpu_temp(80.5);  // derated to 12000 W
  EXPECT_EQ(charge->derated_power(), 12000);
  EXPECT_EQ(other.derated_power(), 5000);
  PowerDerating::instance()._set_cpu_temp(77.5);  // 20000 W: the user's 15000 W stand
  EXPECT_EQ(charge->derated_power(), 15000);
}

}  // namespace
}  // namespace dcf::evse
