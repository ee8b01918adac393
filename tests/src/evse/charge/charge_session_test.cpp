#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "redis_utils/errors.hpp"
#include "src/evse/charge/charge.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/evse/charge/charge_fixture.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse {
namespace {

using testing::persistent_server;
using testing::utc_seconds;
using testing::utc_time;
using testing::volatile_server;
using toolbox::Json;
using namespace std::chrono_literals;

constexpr auto MARCH_1 = std::chrono::year{2026} / 3 / 1;

class ChargeSession : public testing::ChargeTest {};

TEST_F(ChargeSession, StartStoresTheSecondAndSchedulesTheEndToTheMicrosecond) {
  charge->start(3600);
  EXPECT_EQ(charge->charge_start(), utc_time(utc_seconds(MARCH_1, 10h, {}, {}, 250ms)));
  EXPECT_EQ(charge->scheduled_charge_end(), utc_time(utc_seconds(MARCH_1, 11h, {}, {}, 250ms)));
  EXPECT_EQ(live(), Json::parse(R"({"start": "2026-03-01 10:00:00"})"));

  clock.advance(60.0);
  charge->start();  // a second start without duration keeps the scheduled end
  EXPECT_EQ(live()["start"], "2026-03-01 10:01:00");
  EXPECT_EQ(charge->scheduled_charge_end(), utc_time(utc_seconds(MARCH_1, 11h, {}, {}, 250ms)));

  charge->reset();
  charge->start(0);  // 0 schedules nothing
  EXPECT_EQ(charge->scheduled_charge_end(), std::nullopt);
}

TEST_F(ChargeSession, StopEndsTheChargeAndZeroesTheTargets) {
  dcf::testing::LogCapture log("Charge");
  charge->setEvTargetVoltage(400.0);
  charge->setEvTargetCurrent(100);
  charge->start();
  clock.advance(4530.0);
  charge->stop();
  EXPECT_EQ(live(),
            Json::parse(R"({"start": "2026-03-01 10:00:00", "end": "2026-03-01 11:15:30"})"));
  EXPECT_EQ(charge->charge_end(), utc_time(utc_seconds(MARCH_1, 11h, 15min, 30s, 250ms)));
  EXPECT_EQ(Json(charge->ev_target_voltage()), Json(0));
  EXPECT_EQ(Json(charge->ev_target_current()), Json(0));
  EXPECT_TRUE(log.contains(log::INFO, "Charger stopped after delivering: 0.00kWh"));
  EXPECT_NE(charge->charge_start(), std::nullopt);  // kept until the reset
}

TEST_F(ChargeSession, TheFirstSocOfTheSessionStaysInitial) {
  charge->soc(0);
  charge->soc(57);
  EXPECT_EQ(charge->soc(), 57);
  EXPECT_EQ(live(), Json::parse(R"({"initial_soc": "0", "current_soc": "57"})"));
  charge->stop();
  charge->soc(58);  // still followed after the stop
  EXPECT_EQ(live()["current_soc"], "58");
  EXPECT_EQ(live()["initial_soc"], "0");

  charge->reset();
  charge->soc(80);  // a new session has a new initial SoC
  EXPECT_EQ(live(), Json::parse(R"({"initial_soc": "80", "current_soc": "80"})"));
}

TEST_F(ChargeSession, IdsAreCopiedToTheLiveHashAsWritten) {
  charge->session_id("0a1b2c3d4e5f6071");
  charge->evcc_id("00155d1e2f3a");
  EXPECT_EQ(charge->session_id(), "0a1b2c3d4e5f6071");
  EXPECT_EQ(charge->evcc_id(), "00155d1e2f3a");
  EXPECT_EQ(charge->protocol(), std::nullopt);
  EXPECT_EQ(live(),
            Json::parse(R"({"session_id": "0a1b2c3d4e5f6071", "evcc_id": "00155d1e2f3a"})"));

  Charge second(0);  // building a record writes nothing
  EXPECT_EQ(live().size(), 2u);
}

TEST_F(ChargeSession, ResetClearsTheSessionAndDeletesTheLiveHash) {
  charge->reset();  // no hash yet: no error
  charge->session_id("0a1b2c3d4e5f6071");
  charge->soc(40);
  charge->setEvMaxCurrent(200);
  charge->setEvRemainingTimeToFullSOC(900);
  charge->start(60);
  charge->stop();
  charge->reset();
  EXPECT_EQ(live(), Json::object());
  EXPECT_EQ(charge->session_id(), std::nullopt);
  EXPECT_EQ(charge->soc(), std::nullopt);
  EXPECT_EQ(charge->charge_start(), std::nullopt);
  EXPECT_EQ(charge->charge_end(), std::nullopt);
  EXPECT_EQ(charge->scheduled_charge_end(), std::nullopt);
  EXPECT_EQ(charge->get_cp_state(), std::nullopt);
  EXPECT_EQ(charge->get_energy(), 0.0);
  EXPECT_EQ(Json(charge->getEvMaxCurrent()), Json(0));
  EXPECT_EQ(Json(charge->ev_remaining_time_to_full_soc()), Json(0));
  EXPECT_EQ(Json(charge->getEvseMaxCurrent()), Json(133));  // the charger's limits stay
  EXPECT_EQ(Json(charge->evse_max_power()), Json(40000));   // the board's max_power_fb
}

// Energy pending below the meter's threshold reaches the register when a session ends, by stop
// or by reset, instead of waiting for the next session or being lost with the process.
TEST_F(ChargeSession, StopAndResetMoveTheMetersPendingEnergy) {
  charge->meter().register_delta_energy(40.0);
  charge->stop();
  EXPECT_EQ(persistent_server().hget("meter-0", "energy", {.conversion = false}), "40");
  charge->meter().register_delta_energy(2.5);
  charge->reset();
  EXPECT_EQ(persistent_server().hget("meter-0", "energy", {.conversion = false}), "42.5");
}

TEST(ChargeKey, NamesTheLiveHashOrASavedSession) {
  EXPECT_EQ(Charge::get_redis_key(0), "charge-0:current");
  EXPECT_EQ(Charge::get_redis_key(0, ""), "charge-0:current");
  EXPECT_EQ(Charge::get_redis_key(1, "a1b2"), "charge-1:a1b2");
}

// Memory changes first; a failed write stops the operation there and reaches the caller.
TEST_F(ChargeSession, ARedisErrorComesAfterTheMemoryChanged) {
  volatile_server().set(charge->_redis_current_key(), "not a hash");  // every HSET fails
  dcf::testing::LogCapture log("Charge");

  EXPECT_THROW(charge->start(3600), redis_utils::ResponseError);
  EXPECT_NE(charge->charge_start(), std::nullopt);
  EXPECT_EQ(charge->scheduled_charge_end(), std::nullopt);

  EXPECT_THROW(charge->soc(30), redis_utils::ResponseError);
  EXPECT_EQ(charge->soc(), std::nullopt);  // the initial SoC was kept, the current not reached

  // The register takes the pending energy before the record's end is written.
  charge->meter().register_delta_energy(10.0);
  EXPECT_THROW(charge->stop(), redis_utils::ResponseError);
  EXPECT_NE(charge->charge_end(), std::nullopt);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(charge->meter().pending_energy(), 0.0);
  EXPECT_EQ(charge->meter().register_energy(), 10.0);

  EXPECT_THROW(charge->setEvRemainingTimeToBulkSOC(120), redis_utils::ResponseError);
  EXPECT_EQ(Json(charge->ev_remaining_time_to_bulk_soc()), Json(120));
}

}  // namespace
}  // namespace dcf::evse
