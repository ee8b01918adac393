// The real charge point asked by the scripted central system what OCPP 1.6 and OCPP-J 1.6 pin
// down: the error codes, answers that report only what was done, the SmartCharging keys with the
// limits its store keeps, and composite schedules that end with their profiles. Every test ends
// with the central system's check of the record, which judges by the standard's rules.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "exchange_fixture.hpp"
#include "ocpp16/charge_point.hpp"
#include "platform/clock.hpp"
#include "profile_store_fixture.hpp"
#include "tests/fixtures/charging_profile_json.hpp"
#include "tests/fixtures/record_failures.hpp"

namespace dcf::ocpp16::testing {
namespace {

using toolbox::Json;

class StandardAnswers : public ChargePointExchange {
 protected:
  // The answer's payload, or {"CallError": code}.
  Json answer(const std::string& action, const Json& payload) {
    const Json frame = toolbox::parse_json(ask(action, payload, "cs-" + std::to_string(++_ids)));
    return frame.at(0) == 4 ? Json{{"CallError", frame.at(2)}} : frame.at(2);
  }
  std::string status(const std::string& action, const Json& payload) {
    return answer(action, payload).value("status", "(no status)");
  }
  std::vector<std::string> stored_ids(std::int64_t conn_id) const {
    return stored_profile_ids(_ri, conn_id);
  }

 private:
  int _ids = 0;
};

// A profile of connector's schedule from 2024-03-10T10:00:00Z.
Json profile(int id, const char* purpose, int stack_level, double limit = 8.0, int duration = 0,
             int periods = 1, const char* start = "2024-03-10T10:00:00Z") {
  return dcf::testing::absolute_profile(id, purpose, stack_level, limit, start, duration, periods);
}
Json set(int connector, const Json& profile) {
  return dcf::testing::set_profile_payload(connector, profile);
}

TEST_F(StandardAnswers, ErrorCodesAreOcppJ16s) {
  EXPECT_EQ(ask("FooBar", Json::object(), "e-1"),
            R"([4,"e-1","NotImplemented","Requested Action is not known by receiver",)"
            R"({"cause":"No handler for FooBar registered."}])");
  // An action of OCPP 1.6 that a charge point does not take.
  EXPECT_EQ(answer("Heartbeat", Json::object()), (Json{{"CallError", "NotSupported"}}));
  EXPECT_EQ(answer("Reset", {{"type", "Soft"}, {"extra", 1}}),
            (Json{{"CallError", "FormationViolation"}}));
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

TEST_F(StandardAnswers, ProfilesAndClearsReportWhatWasDone) {
  // A transaction profile needs its connector's transaction.
  EXPECT_EQ(status("SetChargingProfile", set(1, profile(1, "TxProfile", 0))), "Rejected");
  EXPECT_TRUE(stored_ids(1).empty());
  cp->tc->add_transaction(1, 11, "TAG-1", false);
  Json tx = profile(1, "TxProfile", 0);
  tx["transactionId"] = 11;
  EXPECT_EQ(status("SetChargingProfile", set(1, tx)), "Accepted");
  EXPECT_EQ(stored_ids(1), std::vector<std::string>{"1"});

  // A clear that removes nothing is Unknown.
  EXPECT_EQ(status("ClearChargingProfile", {{"id", 99}}), "Unknown");
  EXPECT_EQ(status("ClearChargingProfile", {{"connectorId", 2}}), "Unknown");
  EXPECT_EQ(status("ClearChargingProfile", {{"chargingProfilePurpose", "TxDefaultProfile"}}),
            "Unknown");
  EXPECT_EQ(
      status("ClearChargingProfile", {{"connectorId", 1}, {"chargingProfilePurpose", "TxProfile"}}),
      "Accepted");
  EXPECT_TRUE(stored_ids(1).empty());
  EXPECT_EQ(
      status("ClearChargingProfile", {{"connectorId", 1}, {"chargingProfilePurpose", "TxProfile"}}),
      "Unknown");
  EXPECT_EQ(status("SetChargingProfile", set(2, profile(2, "TxDefaultProfile", 0))), "Accepted");
  EXPECT_EQ(status("ClearChargingProfile", {{"id", 2}}), "Accepted");
  EXPECT_EQ(status("ClearChargingProfile", Json::object()), "Unknown");
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

TEST_F(StandardAnswers, ACancelOfAReservationNeverMadeIsRejected) {
  const Json reserve = {{"connectorId", 1},
                        {"expiryDate", "2099-01-01T00:00:00Z"},
                        {"idTag", "TAG-1"},
                        {"reservationId", 5}};
  EXPECT_EQ(status("CancelReservation", {{"reservationId", 99}}), "Rejected");
  EXPECT_EQ(status("ReserveNow", reserve), "Accepted");
  EXPECT_EQ(status("CancelReservation", {{"reservationId", 5}}), "Accepted");
  EXPECT_EQ(status("CancelReservation", {{"reservationId", 5}}), "Rejected");
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

TEST_F(StandardAnswers, CompositeSchedulesEndWhereTheirProfilesDo) {
  platform::ManualClock clock(1'710'064'800.0);  // 2024-03-10T10:00:00Z
  platform::ScopedClock scoped(clock);
  const Json ask_5_minutes = {{"connectorId", 1}, {"duration", 300}};
  EXPECT_EQ(status("ClearChargingProfile", Json::object()), "Unknown");
  // Nothing limits connector 1: no schedule to report.
  EXPECT_EQ(answer("GetCompositeSchedule", ask_5_minutes), (Json{{"status", "Rejected"}}));

  // 8 A for a minute; a station maximum of 6 A from the third minute on.
  EXPECT_EQ(status("SetChargingProfile", set(1, profile(1, "TxDefaultProfile", 0, 8.0, 60))),
            "Accepted");
  EXPECT_EQ(status("SetChargingProfile", set(0, profile(2, "ChargePointMaxProfile", 0, 6.0, 0, 1,
                                                        "2024-03-10T10:02:00Z"))),
            "Accepted");
  const Json schedule = answer("GetCompositeSchedule", ask_5_minutes);
  EXPECT_EQ(schedule["status"], "Accepted");
  // The limit stops after the minute: the schedule ends there, the later one goes unreported.
  EXPECT_EQ(schedule["chargingSchedule"]["chargingSchedulePeriod"],
            Json::parse(R"([{"startPeriod":0,"limit":8.0}])"));
  EXPECT_EQ(schedule["chargingSchedule"]["duration"], 60);
  // A window within the minute keeps its length.
  const Json short_window = answer("GetCompositeSchedule", {{"connectorId", 1}, {"duration", 30}});
  EXPECT_EQ(short_window["chargingSchedule"]["duration"], 30);
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

TEST_F(StandardAnswers, SmartChargingKeysReportTheLimitsTheStoreKeeps) {
  const Json keys =
      answer("GetConfiguration",
             {{"key",
               {"ChargeProfileMaxStackLevel", "ChargingScheduleAllowedChargingRateUnit",
                "ChargingScheduleMaxPeriods", "ConnectorSwitch3to1PhaseSupported",
                "MaxChargingProfilesInstalled"}}});
  std::map<std::string, std::string> values;
  for (const Json& key : keys["configurationKey"]) {
    EXPECT_EQ(key["readonly"], true) << key;
    values[key["key"].get<std::string>()] = key["value"].get<std::string>();
  }
  EXPECT_EQ(values, (std::map<std::string, std::string>{
                        {"ChargeProfileMaxStackLevel", "8"},
                        {"ChargingScheduleAllowedChargingRateUnit", "Current,Power"},
                        {"ChargingScheduleMaxPeriods", "48"},
                        {"ConnectorSwitch3to1PhaseSupported", "false"},
                        {"MaxChargingProfilesInstalled", "16"}}));
  // The whole report, which the central system's check judges for SmartCharging's keys.
  EXPECT_FALSE(answer("GetConfiguration", Json::object())["configurationKey"].empty());
  EXPECT_EQ(status("ClearChargingProfile", Json::object()), "Unknown");

  EXPECT_EQ(status("SetChargingProfile", set(1, profile(1, "TxDefaultProfile", 9))), "Rejected");
  EXPECT_EQ(status("SetChargingProfile", set(1, profile(1, "TxDefaultProfile", 0, 8.0, 0, 49))),
            "Rejected");
  EXPECT_TRUE(stored_ids(1).empty());
  EXPECT_EQ(status("SetChargingProfile", set(1, profile(1, "TxDefaultProfile", 0, 8.0, 0, 48))),
            "Accepted");
  // Sixteen profiles on the station: stack levels 0 to 8 on connector 1, 0 to 6 on connector 2.
  for (int level = 1; level <= 8; ++level) {
    EXPECT_EQ(status("SetChargingProfile", set(1, profile(1 + level, "TxDefaultProfile", level))),
              "Accepted")
        << level;
  }
  for (int level = 0; level <= 6; ++level) {
    EXPECT_EQ(status("SetChargingProfile", set(2, profile(20 + level, "TxDefaultProfile", level))),
              "Accepted")
        << level;
  }
  EXPECT_EQ(status("SetChargingProfile", set(2, profile(27, "TxDefaultProfile", 7))), "Rejected");
  EXPECT_EQ(stored_ids(2).size(), 7u);
  // One that takes another's place still fits.
  EXPECT_EQ(status("SetChargingProfile", set(2, profile(27, "TxDefaultProfile", 6))), "Accepted");
  EXPECT_EQ(stored_ids(2).size(), 7u);
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

}  // namespace
}  // namespace dcf::ocpp16::testing
