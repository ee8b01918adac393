// The SmartCharging profile of the real charge point, asked by the scripted central system over
// a websocket on loopback, with the payload schemas the build places beside the program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange_fixture.hpp"
#include "ocpp16/charge_point.hpp"
#include "platform/clock.hpp"
#include "profile_store_fixture.hpp"
#include "tests/fixtures/log_capture.hpp"

namespace dcf::ocpp16::testing {
namespace {

using toolbox::Json;

// Looks at and empties the stored profiles directly, without sending messages, so a check does not
// depend on the requests it is checking.
class SmartChargingExchange : public ChargePointExchange {
 protected:
  std::vector<std::string> stored_ids(std::int64_t conn_id) const {
    return stored_profile_ids(_ri, conn_id);
  }

  // Covers connectors 0 to 2, which are all the connectors these tests store profiles on. A test
  // that stores on a higher one must widen the range.
  void clear_all() {
    for (std::int64_t conn = 0; conn <= 2; ++conn) {
      _ri.delete_(Json(SmartChargingProfilesHandler::_profile_key(conn)));
    }
  }
};

// Builds a profile with the camelCase keys of the wire. Code that deserializes it directly has to
// convert the keys to snake_case first.
Json profile(std::int64_t id, const char* purpose, std::int64_t stack_level) {
  Json json = toolbox::parse_json(R"({"chargingProfileKind": "Absolute",
      "chargingSchedule": {"chargingRateUnit": "A", "startSchedule": "2024-01-01T10:00:00+02:00",
                           "chargingSchedulePeriod": [{"startPeriod": 0, "limit": 16.5}]}})");
  json["chargingProfileId"] = id;
  json["stackLevel"] = stack_level;
  json["chargingProfilePurpose"] = purpose;
  return json;
}

// The steps build on each other: the clearing at the end relies on profiles 7 and 8 being the only
// ones stored by the requests before it.
TEST_F(SmartChargingExchange, ProfilesAreSetRefusedAndCleared) {
  // Must exist before the first request, because the line logged for cs-1 is checked further down.
  dcf::testing::LogCapture lines("OCPP_SmartCharging", log::INFO);
  // The answer is compared as raw text. A leading 3 marks a call result and a leading 4 a call
  // error, followed by the id of the request.
  EXPECT_EQ(
      ask("SetChargingProfile",
          {{"connectorId", 1}, {"csChargingProfiles", profile(7, "TxDefaultProfile", 1)}}, "cs-1"),
      R"([3,"cs-1",{"status":"Accepted"}])");
  EXPECT_EQ(
      ask("SetChargingProfile",
          {{"connectorId", 0}, {"csChargingProfiles", profile(8, "ChargePointMaxProfile", 0)}},
          "cs-2"),
      R"([3,"cs-2",{"status":"Accepted"}])");
  // The purpose accepted on connector 0 in cs-2 is refused on connector 1. The request itself is
  // well formed, so the answer is a result with status Rejected and not an error.
  EXPECT_EQ(
      ask("SetChargingProfile",
          {{"connectorId", 1}, {"csChargingProfiles", profile(9, "ChargePointMaxProfile", 0)}},
          "cs-3"),
      R"([3,"cs-3",{"status":"Rejected"}])");
  // A purpose outside the known set is answered with a call error, not with a status. Just the
  // start of the message is compared, which leaves the error's wording free to change.
  const std::string unknown =
      ask("SetChargingProfile",
          {{"connectorId", 1}, {"csChargingProfiles", profile(10, "MaxProfile", 0)}}, "cs-4");
  EXPECT_TRUE(unknown.starts_with(R"([4,"cs-4",)")) << unknown;
  // The refused profiles 9 and 10 left nothing behind on either connector.
  EXPECT_EQ(stored_ids(0), std::vector<std::string>{"8"});
  EXPECT_EQ(stored_ids(1), std::vector<std::string>{"7"});

  // The stored record keeps the texts as received and the limit as a real.
  const ChargingProfile stored = cp->smart_charging->profiles().get_profiles(1).at(0);
  // The offset +02:00 is kept, so the start is stored as text and not normalized to UTC.
  EXPECT_EQ(stored.charging_schedule.record()->start_schedule, "2024-01-01T10:00:00+02:00");
  EXPECT_EQ(stored.charging_schedule.record()->charging_schedule_period.at(0).record()->limit,
            16.5);
  // The logged keys are in snake_case and follow the order in which profile() adds them.
  // Reordering its lines would change this text.
  EXPECT_TRUE(lines.contains(
      log::INFO,
      "on_set_charging_profile| connector_id: 1 - cs_charging_profiles: {'charging_profile_kind': "
      "'Absolute', 'charging_schedule': {'charging_rate_unit': 'A', 'start_schedule': "
      "'2024-01-01T10:00:00+02:00', 'charging_schedule_period': [{'start_period': 0, 'limit': "
      "16.5}]}, 'charging_profile_id': 7, 'stack_level': 1, 'charging_profile_purpose': "
      "'TxDefaultProfile'}"));

  // The filter names a purpose and no connector. It empties connector 1 and leaves profile 8 on
  // connector 0, whose purpose differs.
  EXPECT_EQ(ask("ClearChargingProfile", {{"chargingProfilePurpose", "TxDefaultProfile"}}, "cs-5"),
            R"([3,"cs-5",{"status":"Accepted"}])");
  EXPECT_TRUE(lines.contains(log::INFO,
                             "on_clear_charging_profile| profile_id: None - connector_id: None - "
                             "charging_profile_purpose: TxDefaultProfile - stack_level: None"));
  EXPECT_TRUE(stored_ids(1).empty());
  EXPECT_EQ(stored_ids(0), std::vector<std::string>{"8"});
  // Without any filter every stored profile matches, so the remaining one on connector 0 goes too.
  EXPECT_EQ(ask("ClearChargingProfile", Json::object(), "cs-6"),
            R"([3,"cs-6",{"status":"Accepted"}])");
  EXPECT_TRUE(stored_ids(0).empty());
}

TEST_F(SmartChargingExchange, ARemoteStartProfileWaitsForItsTransaction) {
  put("ConnectionTimeOut", "60");
  // Deserializing expects snake_case keys, while profile() writes camelCase.
  const ChargingProfile tx = SmartChargingProfilesHandler::deserialize_charging_profile(
      ocpp::camel_to_snake_case(profile(3, "TxProfile", 0)));
  dcf::testing::LogCapture lines("OCPP_SmartCharging", log::INFO);
  EXPECT_EQ(cp->smart_charging->add_tx_profile(1, tx), ChargingProfileStatus::accepted);
  EXPECT_TRUE(
      lines.contains(log::INFO, "add_tx_profile| profile: " + tx.repr() + " - res: Accepted"));
  // No transaction has been started on connector 1, yet the sweep must keep the profile, because
  // add_tx_profile holds it for the transaction to come.
  cp->smart_charging->profiles().delete_obsolete_profiles();
  EXPECT_EQ(stored_ids(1), std::vector<std::string>{"3"});
  // Without a hold (stored by SetChargingProfile, say) the sweep removes it.
  cp->smart_charging->profiles()._add_charging_profile(2, tx);
  cp->smart_charging->profiles().delete_obsolete_profiles();
  EXPECT_TRUE(stored_ids(2).empty());
  // The hold outlasts a second sweep, so a sweep does not use it up.
  EXPECT_EQ(stored_ids(1), std::vector<std::string>{"3"});
}

// Stores a profile on a connector as the central system would.
void store_profile(ChargePoint& cp, std::int64_t conn, const char* text) {
  // Takes snake_case text and stores it directly, passing by the request's checks and its payload
  // schema.
  cp.smart_charging->profiles()._add_charging_profile(
      conn, SmartChargingProfilesHandler::deserialize_charging_profile(toolbox::parse_json(text)));
}

TEST_F(SmartChargingExchange, CompositeSchedulesAnswerWithinTheirSchema) {
  // The clock fixes the start of every composite schedule below. Both stored schedules began at
  // 09:00, so they are already 3600 s old at this point.
  platform::ManualClock clock(1'710'064'800.0);  // 2024-03-10T10:00:00Z
  platform::ScopedClock scoped(clock);
  // Offsets in the answers count from 10:00, not from 09:00: the period at 4200 s falls at 600 and
  // the one at 4800 s at 1200. The one at 600 repeats the limit and phases before it, so it gets
  // no entry of its own in the answers.
  store_profile(*cp, 0, R"({"charging_profile_id": 1, "stack_level": 0,
      "charging_profile_purpose": "ChargePointMaxProfile", "charging_profile_kind": "Absolute",
      "charging_schedule": {"charging_rate_unit": "A", "start_schedule": "2024-03-10T09:00:00Z",
        "charging_schedule_period": [{"start_period": 0, "limit": 32, "number_phases": 3},
          {"start_period": 4200, "limit": 32, "number_phases": 3},
          {"start_period": 4800, "limit": 16}]}})");
  // Given in watts to force a conversion when amps are asked for. 10000 / 690 is about 14.49 A,
  // below the station's 32 A, so this profile decides the limit on connector 2. Its minimum rate
  // is 2300 / 690, about 3.33 A. The answer of 14.4 rather than 14.5 shows that decimals are cut
  // off, not rounded.
  store_profile(*cp, 2, R"({"charging_profile_id": 2, "stack_level": 0,
      "charging_profile_purpose": "TxDefaultProfile", "charging_profile_kind": "Absolute",
      "charging_schedule": {"charging_rate_unit": "W", "start_schedule": "2024-03-10T09:00:00Z",
        "min_charging_rate": 2300,
        "charging_schedule_period": [{"start_period": 0, "limit": 10000, "number_phases": 3}]}})");
  // The answer carries the start twice, as scheduleStart outside and startSchedule inside the
  // schedule. Both show the time of the request, not the 09:00 of the stored profiles.
  const std::string start = R"("scheduleStart":"2024-03-10T10:00:00Z")";
  const std::string same_start = R"("startSchedule":"2024-03-10T10:00:00Z")";

  // The station's maximum on a connector without profiles of its own: 32 A on 3 phases in W,
  // then its 16 A period (phases absent: 3 for the conversion, none in the answer).
  EXPECT_EQ(ask("GetCompositeSchedule",
                {{"connectorId", 1}, {"duration", 3600}, {"chargingRateUnit", "W"}}, "cs-1"),
            R"([3,"cs-1",{"status":"Accepted","connectorId":1,)" + start +
                R"(,"chargingSchedule":{"chargingRateUnit":"W","chargingSchedulePeriod":)"
                R"([{"startPeriod":0,"limit":22080.0,"numberPhases":3},)"
                R"({"startPeriod":1200,"limit":11040.0}],"duration":3600,)" +
                same_start + R"(,"minChargingRate":0.0}}])");
  // 10000 W on 3 phases in A is 14.49...: answered 14.4; the minimum rate 2300 W is 3.3 A.
  EXPECT_EQ(ask("GetCompositeSchedule", {{"connectorId", 2}, {"duration", 600}}, "cs-2"),
            R"([3,"cs-2",{"status":"Accepted","connectorId":2,)" + start +
                R"(,"chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":)"
                R"([{"startPeriod":0,"limit":14.4,"numberPhases":3}],"duration":600,)" +
                same_start + R"(,"minChargingRate":3.3}}])");
  // Connector 0 combined with itself: the repeated 10:10 and the equal period fold away.
  EXPECT_EQ(ask("GetCompositeSchedule", {{"connectorId", 0}, {"duration", 3600}}, "cs-3"),
            R"([3,"cs-3",{"status":"Accepted","connectorId":0,)" + start +
                R"(,"chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":)"
                R"([{"startPeriod":0,"limit":32.0,"numberPhases":3},)"
                R"({"startPeriod":1200,"limit":16.0}],"duration":3600,)" +
                same_start + R"(,"minChargingRate":0.0}}])");
  // Refused while the station's maximum on connector 0 is still stored, so the refusal does not
  // come from a lack of limits.
  EXPECT_EQ(ask("GetCompositeSchedule", {{"connectorId", 3}, {"duration", 60}}, "cs-4"),
            R"([3,"cs-4",{"status":"Rejected"}])");
  // Nothing limits: no schedule (it would need a period).
  clear_all();
  // Connector 2 was answered in cs-2, so here it is the empty store, not the connector number,
  // that leads to the refusal.
  EXPECT_EQ(ask("GetCompositeSchedule", {{"connectorId", 2}, {"duration", 60}}, "cs-5"),
            R"([3,"cs-5",{"status":"Rejected"}])");
}

}  // namespace
}  // namespace dcf::ocpp16::testing
