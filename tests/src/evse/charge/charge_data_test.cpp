#include <gtest/gtest.h>

#include <string>

#include "log/log_handler.hpp"
#include "src/evse/charge/charge.hpp"
#include "system/charge_index.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/evse/charge/charge_fixture.hpp"
#include "toolbox/json.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse {
namespace {

using dcf::testing::LogCapture;
using testing::persistent_server;
using testing::stored_hash;
using testing::utc_seconds;
using testing::volatile_server;
using toolbox::Json;
using namespace std::chrono_literals;

constexpr auto MARCH_1 = std::chrono::year{2026} / 3 / 1;
const std::string SESSION = "0a1b2c3d4e5f6071";

class SavedCharge : public testing::ChargeTest {
 protected:
  Json saved(const std::string& session_id = SESSION) const {
    return stored_hash(persistent_server(), "charge-0:" + session_id);
  }
  Json read_out() const {
    return Charge::get_charge_data(log::LogHandler::instance().get_logger("EvseApi"), 0);
  }
};

TEST_F(SavedCharge, KeepsTheEightFieldsInTheirOrder) {
  charge->session_id(SESSION);
  charge->set_control_pilot(6.0);
  charge->start();
  clock.advance(4530.0);
  charge->stop();
  charge->save();
  EXPECT_EQ(toolbox::dump_json(saved()),
            R"({"start": "2026-03-01 10:00:00", "end": "2026-03-01 11:15:30", "energy": "0.0", )"
            R"("cp_state": "2", "session_id": "0a1b2c3d4e5f6071", "evcc_id": "null", )"
            R"("initial_soc": "null", "final_soc": "null"})");

  charge->evcc_id("00155d1e2f3a");
  charge->soc(40);
  charge->soc(80);
  charge->save();  // a second save of the session overwrites the first
  const Json second = saved();
  EXPECT_EQ(second.size(), 8u);
  EXPECT_EQ(second["evcc_id"], "00155d1e2f3a");
  EXPECT_EQ(second["initial_soc"], "40");
  EXPECT_EQ(second["final_soc"], "80");
}

TEST_F(SavedCharge, IsRefusedWithoutSessionIdOrStart) {
  LogCapture log("Charge");
  charge->start();
  charge->stop();
  charge->save();
  EXPECT_TRUE(log.contains(log::WARNING, "Can not save charge. Missing session id."));
  charge->reset();
  charge->session_id(SESSION);
  charge->save();
  EXPECT_TRUE(log.contains(log::WARNING, "Can not save charge. Charge has not started."));
  EXPECT_TRUE(persistent_server().keys("charge-*").empty());
}

TEST_F(SavedCharge, TheReadOutAddsTheElapsedTime) {
  EXPECT_EQ(read_out(), Json::parse(R"({"elapsed": 0.0})"));  // an idle connector

  charge->set_control_pilot(6.0);
  charge->session_id("1234567890123456");
  charge->start();  // 10:00:00.250, stored as 10:00:00
  clock.advance(1800.25);
  LogCapture log("EvseApi");
  const Json running = read_out();  // 10:30:00.5
  EXPECT_EQ(running["elapsed"], 1800.5);
  EXPECT_EQ(running["session_id"], 1234567890123456);  // digits decode to a number
  EXPECT_EQ(running["cp_state"], 2);
  EXPECT_EQ(running["start"], "2026-03-01 10:00:00");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message,
            "get_charge_data returns: {'cp_voltage': 6.0, 'cp_state': 2, 'session_id': "
            "1234567890123456, 'start': '2026-03-01 10:00:00', 'elapsed': 1800.5}");

  clock.set_time(utc_seconds(MARCH_1, 11h, 15min, 30s));
  charge->stop();
  clock.advance(600.0);
  EXPECT_EQ(read_out()["elapsed"], 4530.0);  // frozen at the end
}

// A charge after 2038-01-19 (where a 32-bit time_t ends) is saved and read back with its own
// dates: the record's date arithmetic never goes through the system's time type.
TEST_F(SavedCharge, ADateBeyond2038IsSavedAndReadBackAsItWas) {
  clock.set_time(utc_seconds(std::chrono::year{2040} / 6 / 1, 10h, 0min, 0s));
  charge->session_id(SESSION);
  charge->set_control_pilot(6.0);
  charge->start();
  clock.advance(1800.0);
  charge->stop();
  EXPECT_EQ(read_out()["elapsed"], 1800.0);
  charge->save();
  EXPECT_EQ(saved()["start"], "2040-06-01 10:00:00");
  EXPECT_EQ(saved()["end"], "2040-06-01 10:30:00");
}

// The module gave two sessions one id: the second record is saved beside the first, with a
// warning, never over it; a session saved again updates its own record wherever it lies.
TEST_F(SavedCharge, ARepeatedSessionIdIsSavedBesideTheEarlierRecord) {
  for (int session = 1; session <= 3; ++session) {
    charge->reset();
    charge->session_id(SESSION);
    charge->soc(10 * session);
    charge->start();
    clock.advance(60.0);
    charge->stop();
    LogCapture log("Charge");
    const std::optional<std::string> key = charge->save();
    const std::string expected = session == 1
                                     ? "charge-0:" + SESSION
                                     : "charge-0:" + SESSION + "-" + std::to_string(session);
    EXPECT_EQ(key, expected);
    EXPECT_EQ(log.contains(log::WARNING, "A charge is already saved under charge-0:" + SESSION +
                                             ". Saving this one under " + expected),
              session > 1);
    clock.advance(60.0);
  }
  charge->soc(35);
  EXPECT_EQ(charge->save(), "charge-0:" + SESSION + "-3");
  EXPECT_EQ(saved()["initial_soc"], "10");
  EXPECT_EQ(saved(SESSION + "-2")["initial_soc"], "20");
  EXPECT_EQ(saved(SESSION + "-3")["final_soc"], "35");
  EXPECT_EQ(persistent_server().keys("charge-0:*").size(), 3u);
  // Each in the history's index by its start, two minutes apart.
  const auto at = [](std::chrono::minutes minute) {
    return std::to_string(static_cast<int64_t>(utc_seconds(MARCH_1, 10h, minute, 0s)));
  };
  EXPECT_EQ(persistent_server().client().execute_command(
                {"ZRANGE", system::CHARGE_INDEX_KEY, "0", "-1", "WITHSCORES"}),
            Json({"charge-0:" + SESSION, at(0min), "charge-0:" + SESSION + "-2", at(2min),
                  "charge-0:" + SESSION + "-3", at(4min)}));
}

// The live record of a session whose process died: taken over by a fresh record with what it
// had counted, unless it never started or was saved already.
TEST_F(SavedCharge, TheLiveRecordOfADeadSessionIsTakenOver) {
  charge->session_id(SESSION);
  charge->evcc_id("00155d1e2f3a");
  charge->set_control_pilot(6.0);
  charge->soc(40);
  charge->start();
  charge->register_measures(400.0, 100.0);
  clock.advance(36.0);
  charge->register_measures(400.0, 100.0);
  charge->soc(45);

  clock.advance(5.0);
  Charge next(0);  // the next process's record, its live hash not yet reset
  ASSERT_TRUE(next.take_over_live_record());
  EXPECT_EQ(next.session_id(), SESSION);
  EXPECT_EQ(next.get_energy(), 400.0);
  ASSERT_TRUE(next.mark_closed());
  next.stop();
  next.save();
  const Json record = saved();
  EXPECT_EQ(record["start"], "2026-03-01 10:00:00");
  EXPECT_EQ(record["end"], "2026-03-01 10:00:41");
  EXPECT_EQ(record["energy"], "400.0");
  EXPECT_EQ(record["cp_state"], "2");
  EXPECT_EQ(record["evcc_id"], "00155d1e2f3a");
  EXPECT_EQ(record["initial_soc"], "40");
  EXPECT_EQ(record["final_soc"], "45");
  // Saved once: a second take-over finds the record and leaves it.
  Charge again(0);
  EXPECT_FALSE(again.take_over_live_record());

  // A session that never started its charge leaves nothing to close.
  charge->reset();
  charge->session_id("ffeeddccbbaa9988");
  Charge unstarted(0);
  EXPECT_FALSE(unstarted.take_over_live_record());
  EXPECT_EQ(persistent_server().keys("charge-0:*").size(), 1u);
}

// A power cut empties the volatile server: the charge it cut is closed from the copy kept in the
// persistent server, with what was counted at the last sample kept (at most a second before the
// cut), its end there and its card, and the register as it was kept with it.
TEST_F(SavedCharge, AChargeThatAPowerCutEndedIsClosedFromItsKeptCopy) {
  charge->session_id(SESSION);
  charge->evcc_id("00155d1e2f3a");
  charge->set_control_pilot(6.0);
  charge->card(Charge::Card{"04a23b1c", "Fleet"});
  charge->start();
  charge->register_measures(400.0, 100.0);
  clock.advance(36.0);
  charge->register_measures(400.0, 100.0);  // kept: more than KEEP_INTERVAL_S since the last
  clock.advance(0.2);
  charge->register_measures(400.0, 100.0);  // not kept: lost with the cut
  EXPECT_NEAR(charge->get_energy(), 402.22, 0.01);

  ASSERT_EQ(volatile_server().delete_(Json::array({"charge-0:current", "meter-0"})), 2);
  Charge next(0);
  ASSERT_TRUE(next.take_over_live_record());
  EXPECT_EQ(next.session_id(), SESSION);
  EXPECT_EQ(next.get_energy(), 400.0);
  EXPECT_EQ(next.get_energy_by_hour_str(), "400.0");
  ASSERT_TRUE(next.taken_over_card().has_value());
  EXPECT_EQ(next.taken_over_card()->id, "04a23b1c");
  EXPECT_EQ(next.taken_over_card()->name, "Fleet");
  ASSERT_TRUE(next.mark_closed());
  next.stop();
  next.save();
  const Json record = saved();
  EXPECT_EQ(record["end"], "2026-03-01 10:00:36");
  EXPECT_EQ(record["energy"], "400.0");
  EXPECT_EQ(record["evcc_id"], "00155d1e2f3a");
  EXPECT_EQ(persistent_server().hget("meter-0", "energy", {.conversion = false}), "400");

  // Closed and reset: nothing is left to take over.
  next.reset();
  Charge third(0);
  EXPECT_FALSE(third.take_over_live_record());
  EXPECT_TRUE(stored_hash(persistent_server(), "live_charge-0").empty());
}

// A power cut in which the persistent server lost its last second: its copy of the charge and
// its register are a keep behind. The charge is closed from the later keep on the storage device,
// with its energy, its end there and its card, and the register goes on from there.
TEST_F(SavedCharge, AChargeWhoseLastKeepThePersistentServerLostIsClosedFromTheDevice) {
  charge->session_id(SESSION);
  charge->card(Charge::Card{"04a23b1c", "Fleet"});
  charge->start();
  charge->register_measures(400.0, 100.0);
  clock.advance(36.0);
  charge->register_measures(400.0, 100.0);  // kept: 400 Wh
  const Json copy_behind = stored_hash(persistent_server(), "live_charge-0");
  const Json meter_behind = stored_hash(persistent_server(), "meter-0");
  clock.advance(0.8);
  charge->register_measures(400.0, 100.0);  // kept again, and lost by the persistent server
  clock.advance(0.2);
  charge->register_measures(400.0, 100.0);  // not kept: lost with the cut

  ASSERT_EQ(volatile_server().delete_(Json::array({"charge-0:current", "meter-0"})), 2);
  persistent_server().delete_(Json::array({"live_charge-0", "meter-0"}));
  persistent_server().hset("live_charge-0", copy_behind);
  persistent_server().hset("meter-0", meter_behind);
  Charge next(0);
  ASSERT_TRUE(next.take_over_live_record());
  EXPECT_EQ(next.session_id(), SESSION);
  EXPECT_NEAR(next.get_energy(), 408.89, 0.01);
  EXPECT_EQ(next.get_energy_by_hour_str(), toolbox::format_float(next.get_energy()));
  ASSERT_TRUE(next.taken_over_card().has_value());
  EXPECT_EQ(next.taken_over_card()->name, "Fleet");
  ASSERT_TRUE(next.mark_closed());
  next.stop();
  next.save();
  const Json record = saved();
  EXPECT_EQ(record["end"], "2026-03-01 10:00:37");
  EXPECT_NEAR(std::stod(record["energy"].get<std::string>()), 408.89, 0.01);
  EXPECT_NEAR(
      std::stod(
          persistent_server().hget("meter-0", "energy", {.conversion = false}).get<std::string>()),
      408.89, 0.01);
  // Closed: the record leaves the device, the register stays.
  next.reset();
  const std::optional<SyncedKeep::State> kept = next.meter().synced_keep();
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->record.has_value());
  EXPECT_NEAR(kept->register_wh, 408.89, 0.01);
  EXPECT_FALSE(Charge(0).take_over_live_record());
}

}  // namespace
}  // namespace dcf::evse
