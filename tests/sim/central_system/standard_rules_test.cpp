// The record's check by the rules of OCPP 1.6 and OCPP-J 1.6 beyond the schemas: each rule
// catches the answer the standard forbids and passes the one it asks for, on records written by
// hand as the central system writes them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/central_system/record_check/record_check.hpp"
#include "tests/fixtures/charging_profile_json.hpp"

namespace dcf::testing {
namespace {

using sim::central_system::check_record;
using sim::central_system::FrameFailure;
using toolbox::Json;

Json in(const std::string& text) {
  return Json{{"t", 1.0}, {"conn", 1}, {"event", "in"}, {"text", text}};
}
Json out(const std::string& text) {
  return Json{{"t", 1.0}, {"conn", 1}, {"event", "out"}, {"text", text}};
}
// Our call `action` with `payload` under unique id `id`, and the charge point's answer.
std::vector<Json> answered(const std::string& id, const std::string& action, const Json& payload,
                           const Json& result) {
  return {out(toolbox::dump_json(Json::array({2, id, action, payload}))),
          in(toolbox::dump_json(Json::array({3, id, result})))};
}
std::vector<Json> refused(const std::string& id, const std::string& action, const Json& payload,
                          const std::string& code) {
  return {out(toolbox::dump_json(Json::array({2, id, action, payload}))),
          in(toolbox::dump_json(Json::array({4, id, code, "", Json::object()})))};
}
Json status(const char* text) {
  return Json{{"status", text}};
}
Json started(int connector, int id) {
  return Json{{"t", 1.0}, {"conn", 1},          {"event", "transaction"}, {"state", "started"},
              {"id", id}, {"identity", "CP_1"}, {"connector", connector}};
}
Json stopped(int connector, int id) {
  return Json{{"t", 1.0}, {"conn", 1},     {"event", "transaction"}, {"state", "stopped"},
              {"id", id}, {"given", true}, {"identity", "CP_1"},     {"connector", connector}};
}

Json profile(int id, const char* purpose, int stack_level, double limit = 8.0,
             const char* start = "2024-05-01T12:00:00Z", int duration = 0, int periods = 1) {
  return absolute_profile(id, purpose, stack_level, limit, start, duration, periods);
}
Json set(int connector, const Json& profile) {
  return set_profile_payload(connector, profile);
}
// `periods` a list of periods, or one period (a braced list of one Json is that Json itself).
Json composite(const Json& periods, std::optional<int> duration = std::nullopt) {
  Json schedule = {
      {"chargingRateUnit", "A"},
      {"startSchedule", "2024-05-01T12:00:00Z"},
      {"chargingSchedulePeriod", periods.is_array() ? periods : Json::array({periods})}};
  if (duration) {
    schedule["duration"] = *duration;
  }
  return {{"status", "Accepted"},
          {"connectorId", 1},
          {"scheduleStart", "2024-05-01T12:00:00Z"},
          {"chargingSchedule", schedule}};
}
Json period(int start, double limit) {
  return {{"startPeriod", start}, {"limit", limit}};
}
Json key(const char* name, const char* value, bool readonly = true) {
  return {{"key", name}, {"readonly", readonly}, {"value", value}};
}
// A whole GetConfiguration answer of a SmartCharging charge point, `changed` over its keys.
Json configuration(const std::vector<Json>& changed = {}, const char* drop = "") {
  std::vector<Json> keys = {key("SupportedFeatureProfiles", "Core,SmartCharging"),
                            key("NumberOfConnectors", "2"),
                            key("ChargeProfileMaxStackLevel", "8"),
                            key("ChargingScheduleAllowedChargingRateUnit", "Current,Power"),
                            key("ChargingScheduleMaxPeriods", "4"),
                            key("MaxChargingProfilesInstalled", "3"),
                            key("ConnectorSwitch3to1PhaseSupported", "false")};
  Json list = Json::array();
  for (Json& entry : keys) {
    for (const Json& other : changed) {
      if (other["key"] == entry["key"]) {
        entry = other;
      }
    }
    if (entry["key"] != drop) {
      list.push_back(entry);
    }
  }
  return {{"configurationKey", list}};
}

struct Case {
  std::string name;
  std::vector<std::vector<Json>> steps;
  std::string failure;  // a part of the one failure's reason; empty: the record passes
};

std::vector<Json> joined(const std::vector<std::vector<Json>>& steps) {
  std::vector<Json> record = {
      Json{{"t", 1.0}, {"conn", 1}, {"event", "open"}, {"identity", "CP_1"}}};
  for (const auto& step : steps) {
    record.insert(record.end(), step.begin(), step.end());
  }
  return record;
}

void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::vector<FrameFailure> failures = check_record(joined(c.steps), DCF_OCPP_SCHEMA_ROOT);
    if (c.failure.empty()) {
      EXPECT_TRUE(failures.empty()) << c.name << ": " << failures.front().reason;
      continue;
    }
    ASSERT_EQ(failures.size(), 1u) << c.name;
    EXPECT_NE(failures[0].reason.find(c.failure), std::string::npos)
        << c.name << ": " << failures[0].reason;
  }
}

TEST(StandardRules, ErrorCodesAndUnknownActions) {
  const Json soft = {{"type", "Soft"}};
  check_cases({
      {"a later version's code",
       {refused("1", "Reset", soft, "FormatViolation")},
       "unknown error code"},
      {"OCPP-J 1.6's code", {refused("1", "Reset", soft, "FormationViolation")}, ""},
      {"an unknown action answered NotSupported",
       {refused("1", "FooBar", Json::object(), "NotSupported")},
       "no OCPP 1.6 action"},
      {"an unknown action answered NotImplemented",
       {refused("1", "FooBar", Json::object(), "NotImplemented")},
       ""},
      {"an OCPP 1.6 action answered NotImplemented",
       {refused("1", "Reset", soft, "NotImplemented")},
       "is an OCPP 1.6 action"},
      {"a known action not supported", {refused("1", "Reset", soft, "NotSupported")}, ""},
      {"an action of the security extension not supported",
       {refused("1", "InstallCertificate", Json::object(), "NotSupported")},
       ""},
  });
}

TEST(StandardRules, TransactionProfilesNeedATransaction) {
  const Json tx = set(1, profile(1, "TxProfile", 0));
  check_cases({
      {"no transaction: Accepted",
       {answered("1", "SetChargingProfile", tx, status("Accepted"))},
       "runs no transaction"},
      {"no transaction: Rejected",
       {answered("1", "SetChargingProfile", tx, status("Rejected"))},
       ""},
      {"another connector's transaction",
       {{started(2, 7)}, answered("1", "SetChargingProfile", tx, status("Accepted"))},
       "runs no transaction"},
      {"a transaction of the central system",
       {{started(1, 7)}, answered("1", "SetChargingProfile", tx, status("Accepted"))},
       ""},
      {"a transaction stopped",
       {{started(1, 7), stopped(1, 7)},
        answered("1", "SetChargingProfile", tx, status("Accepted"))},
       "runs no transaction"},
      {"a charging connector",
       {{in(R"([2,"s","StatusNotification",{"connectorId":1,"errorCode":"NoError","status":"Charging"}])")},
        answered("1", "SetChargingProfile", tx, status("Accepted"))},
       ""},
      {"a default profile needs none",
       {answered("1", "SetChargingProfile", set(1, profile(1, "TxDefaultProfile", 0)),
                 status("Accepted"))},
       ""},
  });
}

TEST(StandardRules, AClearThatCanRemoveNothingIsUnknown) {
  const Json all = Json::object();
  const Json one = {{"connectorId", 1}};
  const Json set_one = set(1, profile(1, "TxDefaultProfile", 0));
  check_cases({
      {"twice everything",
       {answered("1", "ClearChargingProfile", all, status("Accepted")),
        answered("2", "ClearChargingProfile", all, status("Accepted"))},
       "answered Accepted (Unknown)"},
      {"twice everything, then Unknown",
       {answered("1", "ClearChargingProfile", all, status("Accepted")),
        answered("2", "ClearChargingProfile", all, status("Unknown"))},
       ""},
      {"a connector, then part of it",
       {answered("1", "ClearChargingProfile", one, status("Accepted")),
        answered("2", "ClearChargingProfile", {{"connectorId", 1}, {"stackLevel", 0}},
                 status("Accepted"))},
       "answered Accepted (Unknown)"},
      {"a profile by id, then by id on a connector",
       {answered("1", "ClearChargingProfile", {{"id", 3}}, status("Accepted")),
        answered("2", "ClearChargingProfile", {{"id", 3}, {"connectorId", 1}}, status("Accepted"))},
       "answered Accepted (Unknown)"},
      {"another connector",
       {answered("1", "ClearChargingProfile", one, status("Accepted")),
        answered("2", "ClearChargingProfile", {{"connectorId", 2}}, status("Accepted"))},
       ""},
      {"a profile installed in between",
       {answered("1", "ClearChargingProfile", one, status("Accepted")),
        answered("2", "SetChargingProfile", set_one, status("Accepted")),
        answered("3", "ClearChargingProfile", one, status("Accepted"))},
       ""},
      {"one purpose, then everything",
       {answered("1", "ClearChargingProfile", {{"chargingProfilePurpose", "TxProfile"}},
                 status("Accepted")),
        answered("2", "ClearChargingProfile", all, status("Accepted"))},
       ""},
  });
}

TEST(StandardRules, ACancelOfAReservationThatIsGoneIsRejected) {
  const Json cancel = {{"reservationId", 5}};
  const Json reserve = {{"connectorId", 1},
                        {"expiryDate", "2024-05-01T13:00:00Z"},
                        {"idTag", "TAG"},
                        {"reservationId", 5}};
  check_cases({
      {"cancelled twice",
       {answered("1", "CancelReservation", cancel, status("Accepted")),
        answered("2", "CancelReservation", cancel, status("Accepted"))},
       "answered Accepted (Rejected)"},
      {"never made, then again",
       {answered("1", "CancelReservation", cancel, status("Rejected")),
        answered("2", "CancelReservation", cancel, status("Accepted"))},
       "answered Accepted (Rejected)"},
      {"made again in between",
       {answered("1", "CancelReservation", cancel, status("Accepted")),
        answered("2", "ReserveNow", reserve, status("Accepted")),
        answered("3", "CancelReservation", cancel, status("Accepted"))},
       ""},
      {"used by a transaction",
       {answered("1", "ReserveNow", reserve, status("Accepted")),
        {in(R"([2,"s","StartTransaction",{"connectorId":1,"idTag":"TAG","meterStart":0,"reservationId":5,"timestamp":"2024-05-01T12:00:00Z"}])")},
        answered("2", "CancelReservation", cancel, status("Accepted"))},
       "answered Accepted (Rejected)"},
  });
}

TEST(StandardRules, RemoteStartsForAConnectorWithTheirTransactionsProfile) {
  const auto start = [](const Json& extra) {
    Json payload = {{"idTag", "TAG"}};
    if (extra.is_object()) {  // start({}) passes null
      payload.update(extra);
    }
    return payload;
  };
  check_cases({
      {"connector 0 accepted",
       {answered("1", "RemoteStartTransaction", start({{"connectorId", 0}}), status("Accepted"))},
       "connectorId is greater than 0"},
      {"connector 0 rejected",
       {answered("1", "RemoteStartTransaction", start({{"connectorId", 0}}), status("Rejected"))},
       ""},
      {"a connector beyond those reported",
       {answered("0", "GetConfiguration", Json::object(), configuration()),
        answered("1", "RemoteStartTransaction", start({{"connectorId", 3}}), status("Accepted"))},
       "connector 3 of 2"},
      {"no connector",
       {answered("1", "RemoteStartTransaction", start({}), status("Accepted"))},
       ""},
      {"a default profile accepted",
       {answered(
           "1", "RemoteStartTransaction",
           start({{"connectorId", 1}, {"chargingProfile", profile(1, "TxDefaultProfile", 0)}}),
           status("Accepted"))},
       "purpose TxDefaultProfile"},
      {"a transaction profile accepted",
       {answered("1", "RemoteStartTransaction",
                 start({{"connectorId", 1}, {"chargingProfile", profile(1, "TxProfile", 0)}}),
                 status("Accepted"))},
       ""},
  });
}

TEST(StandardRules, UnlocksOfConnectorsTheChargePointDoesNotHave) {
  const auto unlock = [](int connector) { return Json{{"connectorId", connector}}; };
  check_cases({
      {"connector 0 unlocked",
       {answered("1", "UnlockConnector", unlock(0), status("Unlocked"))},
       "does not have"},
      {"connector 0 not supported",
       {answered("1", "UnlockConnector", unlock(0), status("NotSupported"))},
       ""},
      {"connector 3 of 2 unlock failed",
       {answered("0", "GetConfiguration", Json::object(), configuration()),
        answered("1", "UnlockConnector", unlock(3), status("UnlockFailed"))},
       "does not have"},
      {"connector 2 of 2 unlocked",
       {answered("0", "GetConfiguration", Json::object(), configuration()),
        answered("1", "UnlockConnector", unlock(2), status("Unlocked"))},
       ""},
  });
}

TEST(StandardRules, SmartChargingKeysAndTheLimitsTheyReport) {
  const auto get = [](const Json& answer) {
    return answered("0", "GetConfiguration", Json::object(), answer);
  };
  check_cases({
      {"every key with its value", {get(configuration())}, ""},
      {"a key without value",
       {get(configuration({key("ChargeProfileMaxStackLevel", "")}))},
       "ChargeProfileMaxStackLevel has no value"},
      {"a key left out", {get(configuration({}, "MaxChargingProfilesInstalled"))}, "not reported"},
      {"the optional key left out",
       {get(configuration({}, "ConnectorSwitch3to1PhaseSupported"))},
       ""},
      {"no SmartCharging, no keys",
       {get(configuration(
           {key("SupportedFeatureProfiles", "Core"), key("ChargeProfileMaxStackLevel", "")}))},
       ""},
      {"a unit of no list",
       {get(configuration({key("ChargingScheduleAllowedChargingRateUnit", "A")}))},
       "no list of Current and Power"},
      {"no periods",
       {get(configuration({key("ChargingScheduleMaxPeriods", "0")}))},
       "no integer of 1 or more"},
      {"a boolean of another spelling",
       {get(configuration({key("ConnectorSwitch3to1PhaseSupported", "False")}))},
       "neither true nor false"},
      {"a key that can be written",
       {get(configuration({key("ChargeProfileMaxStackLevel", "8", false)}))},
       "not reported read-only"},
      {"one key asked, left out",
       {get(configuration()),
        answered("1", "GetConfiguration", {{"key", {"ChargingScheduleMaxPeriods"}}},
                 {{"unknownKey", {"ChargingScheduleMaxPeriods"}}})},
       "not reported"},
      {"a stack level above the one reported",
       {get(configuration()),
        answered("1", "SetChargingProfile", set(1, profile(1, "TxDefaultProfile", 9)),
                 status("Accepted"))},
       "above ChargeProfileMaxStackLevel 8"},
      {"more periods than reported",
       {get(configuration()),
        answered("1", "SetChargingProfile",
                 set(1, profile(1, "TxDefaultProfile", 0, 8.0, "2024-05-01T12:00:00Z", 0, 5)),
                 status("Accepted"))},
       "above ChargingScheduleMaxPeriods 4"},
      {"more profiles than reported, on a known store",
       {get(configuration()),
        answered("1", "ClearChargingProfile", Json::object(), status("Unknown")),
        answered("2", "SetChargingProfile", set(1, profile(1, "TxDefaultProfile", 0)),
                 status("Accepted")),
        answered("3", "SetChargingProfile", set(1, profile(2, "TxDefaultProfile", 1)),
                 status("Accepted")),
        answered("4", "SetChargingProfile", set(2, profile(3, "TxDefaultProfile", 0)),
                 status("Accepted")),
        // Replaces profile 3.
        answered("5", "SetChargingProfile", set(2, profile(3, "TxDefaultProfile", 2)),
                 status("Accepted")),
        answered("6", "SetChargingProfile", set(2, profile(4, "TxDefaultProfile", 0)),
                 status("Accepted"))},
       "makes 4 installed, above MaxChargingProfilesInstalled 3"},
  });
}

TEST(StandardRules, CompositeSchedulesEndWhereTheirProfilesDo) {
  // A default of 8 A for connector 1 over the first minute of the window, on a known store.
  const std::vector<Json> known =
      answered("0", "ClearChargingProfile", Json::object(), status("Unknown"));
  const std::vector<Json> minute =
      answered("1", "SetChargingProfile",
               set(1, profile(1, "TxDefaultProfile", 0, 8.0, "2024-05-01T12:00:00Z", 60)),
               status("Accepted"));
  const Json ask = {{"connectorId", 1}, {"duration", 300}};
  const auto schedule = [&](const Json& answer) {
    return answered("2", "GetCompositeSchedule", ask, answer);
  };
  check_cases({
      {"one period over the window",
       {known, minute, schedule(composite({period(0, 8.0)}, 300))},
       "the profiles' limit ends at +60 s"},
      {"the schedule ends with the profile",
       {known, minute, schedule(composite({period(0, 8.0)}, 60))},
       ""},
      {"a period of another limit where the profile ends",
       {known, minute, schedule(composite({period(0, 8.0), period(60, 32.0)}, 300))},
       ""},
      {"above the profile's limit",
       {known, minute, schedule(composite({period(0, 10.0)}, 60))},
       "allows 10"},
      {"an end while the profile limits",
       {known, minute, schedule(composite({period(0, 8.0)}, 30))},
       "ends at +30 s while the profiles still limit"},
      {"a store not known: only the form is judged",
       {minute, schedule(composite({period(0, 8.0)}, 300))},
       ""},
      {"no period", {schedule(composite(Json::array(), 300))}, "without any period"},
      {"rejected", {schedule(status("Rejected"))}, ""},
      {"the station's maximum caps the default",
       {known, minute,
        answered("3", "SetChargingProfile",
                 set(0, profile(2, "ChargePointMaxProfile", 0, 6.0, "2024-05-01T12:00:00Z")),
                 status("Accepted")),
        schedule(composite({period(0, 8.0), period(60, 6.0)}, 300))},
       "allows 8"},
  });
}

// An event of connection `conn`.
Json on(int conn, Json event) {
  event["conn"] = conn;
  return event;
}
// The charge point's call on connection `conn`, and our answer to it (none when `answer` is
// null).
std::vector<Json> charge_point_calls(int conn, const std::string& id, const std::string& action,
                                     const Json& payload, const Json& answer = Json::object()) {
  std::vector<Json> events = {
      on(conn, in(toolbox::dump_json(Json::array({2, id, action, payload}))))};
  if (!answer.is_null()) {
    events.push_back(on(conn, out(toolbox::dump_json(Json::array({3, id, answer})))));
  }
  return events;
}
Json closed_by(const char* by, int conn, std::optional<int> code, const char* reason = "") {
  Json event = {{"t", 1.0}, {"conn", conn}, {"event", "close"}, {"by", by}};
  if (code) {
    event["code"] = *code;
    event["reason"] = reason;
  } else {
    event["code"] = nullptr;
    event["error"] = "end of stream";
  }
  return event;
}
Json opened(int conn) {
  return Json{{"t", 1.0}, {"conn", conn}, {"event", "open"}, {"identity", "CP_1"}};
}

TEST(StandardRules, ATransactionMessageCutByACloseComesAgainFirst) {
  const Json start = {{"connectorId", 1},
                      {"idTag", "TAG-1"},
                      {"meterStart", 100},
                      {"timestamp", "2024-05-01T12:00:00Z"}};
  Json later_start = start;
  later_start["timestamp"] = "2024-05-01T12:00:05Z";
  const Json stop = {
      {"meterStop", 200}, {"timestamp", "2024-05-01T12:10:00Z"}, {"transactionId", 1}};
  const Json given = {{"transactionId", 1}, {"idTagInfo", {{"status", "Accepted"}}}};
  const std::vector<Json> cut = {charge_point_calls(1, "s1", "StartTransaction", start, nullptr)[0],
                                 closed_by("client", 1, std::nullopt), opened(2)};
  const std::vector<Json> heartbeat = charge_point_calls(2, "h1", "Heartbeat", Json::object(),
                                                         {{"currentTime", "2024-05-01T12:00:09Z"}});
  check_cases({
      {"sent again first on the next connection",
       {cut, heartbeat, charge_point_calls(2, "s2", "StartTransaction", start, given),
        charge_point_calls(2, "t1", "StopTransaction", stop)},
       ""},
      {"another transaction message first",
       {cut, charge_point_calls(2, "t1", "StopTransaction", stop)},
       "came before the StartTransaction that waited for its answer when connection 1 closed"},
      {"sent again changed",
       {cut, charge_point_calls(2, "s2", "StartTransaction", later_start, given)},
       "sent again first, unchanged"},
      {"answered before the close",
       {charge_point_calls(1, "s1", "StartTransaction", start, given),
        {closed_by("client", 1, std::nullopt), opened(2)},
        charge_point_calls(2, "t1", "StopTransaction", stop)},
       ""},
      {"our answer not written whole",
       {charge_point_calls(1, "s1", "StartTransaction", start, given),
        {on(1, Json{{"t", 1.0},
                    {"event", "undelivered"},
                    {"text", toolbox::dump_json(Json::array({3, "s1", given}))},
                    {"error", "broken pipe"}}),
         closed_by("client", 1, std::nullopt), opened(2)},
        charge_point_calls(2, "t1", "StopTransaction", stop)},
       "came before the StartTransaction"},
      {"a later call on the connection: it timed out at the charge point, and comes again first",
       {charge_point_calls(1, "s1", "StartTransaction", start, nullptr),
        charge_point_calls(1, "h0", "Heartbeat", Json::object(), nullptr),
        {closed_by("server", 1, 1001), opened(2)},
        charge_point_calls(2, "t1", "StopTransaction", stop)},
       "came before the StartTransaction that got no answer on connection 1"},
  });
}

// One that got no answer (the charge point's next call on the connection came first) was not
// delivered either: it comes again before any other transaction message, on the same connection
// or a later one; calls that are no transaction messages may go between.
TEST(StandardRules, ATransactionMessageWithoutAnAnswerComesAgainFirst) {
  const Json start = {{"connectorId", 1},
                      {"idTag", "TAG-1"},
                      {"meterStart", 100},
                      {"timestamp", "2024-05-01T12:00:00Z"}};
  const Json stop = {
      {"meterStop", 200}, {"timestamp", "2024-05-01T12:10:00Z"}, {"transactionId", 1}};
  const Json given = {{"transactionId", 1}, {"idTagInfo", {{"status", "Accepted"}}}};
  const std::vector<Json> unanswered =
      charge_point_calls(1, "s1", "StartTransaction", start, nullptr);
  const std::vector<Json> status =
      charge_point_calls(1, "n1", "StatusNotification",
                         {{"connectorId", 1}, {"errorCode", "NoError"}, {"status", "Charging"}});
  check_cases({
      {"sent again, another call between",
       {unanswered, status, charge_point_calls(1, "s2", "StartTransaction", start, given),
        charge_point_calls(1, "t1", "StopTransaction", stop)},
       ""},
      {"its stop first",
       {unanswered, charge_point_calls(1, "t1", "StopTransaction", stop)},
       "came before the StartTransaction that got no answer on connection 1"},
      {"answered late, after the next call",
       {unanswered,
        status,
        {on(1, out(toolbox::dump_json(Json::array({3, "s1", given}))))},
        charge_point_calls(1, "t1", "StopTransaction", stop)},
       "came before the StartTransaction that got no answer on connection 1"},
  });
}

TEST(StandardRules, PeriodicMeterValuesOfARunningTransactionNameIt) {
  Json start = started(1, 7);
  start["start_time"] = "2024-05-01T12:00:00Z";
  const auto values = [](int connector, const char* at, std::optional<int> transaction,
                         const char* context = "Sample.Periodic") {
    const Json sampled = Json::array({Json{{"value", "1500"}, {"context", context}}});
    Json payload = {
        {"connectorId", connector},
        {"meterValue", Json::array({Json{{"timestamp", at}, {"sampledValue", sampled}}})}};
    if (transaction) {
      payload["transactionId"] = *transaction;
    }
    return charge_point_calls(1, "m1", "MeterValues", payload);
  };
  check_cases({
      {"its id", {{start}, values(1, "2024-05-01T12:00:10Z", 7)}, ""},
      {"no id", {{start}, values(1, "2024-05-01T12:00:10Z", std::nullopt)}, "name no transaction"},
      {"another id", {{start}, values(1, "2024-05-01T12:00:10Z", 8)}, "name transaction 8"},
      {"sampled before the start", {{start}, values(1, "2024-05-01T11:59:50Z", std::nullopt)}, ""},
      {"clock-aligned",
       {{start}, values(1, "2024-05-01T12:00:10Z", std::nullopt, "Sample.Clock")},
       ""},
      {"the main meter", {{start}, values(0, "2024-05-01T12:00:10Z", std::nullopt)}, ""},
      {"after the stop",
       {{start, stopped(1, 7)}, values(1, "2024-05-01T12:00:10Z", std::nullopt)},
       ""},
  });
}

TEST(StandardRules, TheChargePointsCloseFrameCarriesACodeAnEndpointSends) {
  const std::string long_reason(124, 'x');
  check_cases({
      {"going away", {{closed_by("client", 1, 1001)}}, ""},
      {"normal", {{closed_by("client", 1, 1000)}}, ""},
      {"no code", {{closed_by("client", 1, 0)}}, ""},
      {"an application's code", {{closed_by("client", 1, 4000)}}, ""},
      {"no close frame", {{closed_by("client", 1, std::nullopt)}}, ""},
      {"the code of a lost connection", {{closed_by("client", 1, 1006)}}, "1006"},
      {"the code of a close without code", {{closed_by("client", 1, 1005)}}, "1005"},
      {"an unassigned code", {{closed_by("client", 1, 2000)}}, "2000"},
      {"a reason too long", {{closed_by("client", 1, 1001, long_reason.c_str())}}, "123 bytes"},
      {"our own close", {{closed_by("server", 1, 1006)}}, ""},
  });
}

// A call of the charge point under unique id `id`, and the central system's answer.
std::vector<Json> called(const std::string& id, const std::string& action, const Json& payload,
                         const Json& result) {
  return {in(toolbox::dump_json(Json::array({2, id, action, payload}))),
          out(toolbox::dump_json(Json::array({3, id, result})))};
}
std::vector<Json> boot(const std::string& id, const char* status) {
  return called(id, "BootNotification", {{"chargePointVendor", "V"}, {"chargePointModel", "M"}},
                {{"status", status}, {"currentTime", "2024-05-01T12:00:00Z"}, {"interval", 1}});
}
std::vector<Json> trigger(const std::string& id, const Json& request) {
  return answered(id, "TriggerMessage", request, status("Accepted"));
}
Json meter_values(const char* context, const char* measurand = "Energy.Active.Import.Register") {
  return {
      {"connectorId", 1},
      {"meterValue",
       {{{"timestamp", "2024-05-01T12:00:00Z"},
         {"sampledValue", {{{"value", "10"}, {"context", context}, {"measurand", measurand}}}}}}}};
}
std::vector<Json> values_sent(const std::string& id, const Json& payload) {
  return called(id, "MeterValues", payload, Json::object());
}
std::vector<Json> status_sent(const std::string& id, const char* status_text, const char* code,
                              const char* vendor_code = nullptr) {
  Json payload = {{"connectorId", 1}, {"errorCode", code}, {"status", status_text}};
  if (vendor_code != nullptr) {
    payload["vendorErrorCode"] = vendor_code;
  }
  return called(id, "StatusNotification", payload, Json::object());
}

TEST(StandardRules, WhilePendingOnlyTriggeredMessagesAndTheirContext) {
  const Json values_of_1 = {{"requestedMessage", "MeterValues"}, {"connectorId", 1}};
  const Json statuses = {{"requestedMessage", "StatusNotification"}};
  check_cases({
      {"a status while Pending",
       {boot("b1", "Pending"), status_sent("c1", "Available", "NoError")},
       "while the registration is Pending"},
      {"a status once accepted",
       {boot("b1", "Pending"), boot("b2", "Accepted"), status_sent("c1", "Available", "NoError")},
       ""},
      {"a triggered status while Pending",
       {boot("b1", "Pending"), trigger("t1", statuses), status_sent("c1", "Available", "NoError")},
       ""},
      {"one trigger, one message",
       {boot("b1", "Pending"), trigger("t1", values_of_1),
        values_sent("c1", meter_values("Trigger")),
        values_sent("c2", meter_values("Sample.Periodic"))},
       "while the registration is Pending"},
      {"triggered values while Pending in another context",
       {boot("b1", "Pending"), trigger("t1", values_of_1),
        values_sent("c1", meter_values("Sample.Periodic"))},
       "context other than Trigger"},
      {"context Trigger without a trigger",
       {boot("b1", "Accepted"), values_sent("c1", meter_values("Trigger"))},
       "no accepted TriggerMessage asked for"},
      {"context Trigger for a trigger of another connector",
       {boot("b1", "Accepted"),
        trigger("t1", {{"requestedMessage", "MeterValues"}, {"connectorId", 2}}),
        values_sent("c1", meter_values("Trigger"))},
       "no accepted TriggerMessage asked for"},
      {"context Trigger for a trigger of every connector",
       {boot("b1", "Accepted"), trigger("t1", {{"requestedMessage", "MeterValues"}}),
        values_sent("c1", meter_values("Trigger"))},
       ""},
  });
}

TEST(StandardRules, FaultedStatusesCarryAnErrorCode) {
  check_cases({
      {"Faulted without error", {status_sent("c1", "Faulted", "NoError")}, "errorCode NoError"},
      {"Faulted with a standard code", {status_sent("c1", "Faulted", "HighTemperature")}, ""},
      {"OtherError without vendor code",
       {status_sent("c1", "Faulted", "OtherError")},
       "without a vendorErrorCode"},
      {"OtherError with vendor code", {status_sent("c1", "Faulted", "OtherError", "X1")}, ""},
  });
}

TEST(StandardRules, AlignedMeterValuesCarryTheirKeysMeasurands) {
  const auto set_key = [](const std::string& id, const char* key, const char* value) {
    return answered(id, "ChangeConfiguration", {{"key", key}, {"value", value}},
                    status("Accepted"));
  };
  const auto stop = [](const char* measurand) {
    return called("s1", "StopTransaction",
                  {{"meterStop", 10},
                   {"timestamp", "2024-05-01T12:00:00Z"},
                   {"transactionId", 7},
                   {"transactionData", meter_values("Transaction.End", measurand)["meterValue"]}},
                  Json::object());
  };
  const std::vector<Json> aligned =
      set_key("k1", "MeterValuesAlignedData", "Energy.Active.Import.Register");
  const std::vector<Json> stop_keys_1 = set_key("k2", "StopTxnAlignedData", "Current.Import");
  const std::vector<Json> stop_keys_2 =
      set_key("k3", "StopTxnSampledData", "Energy.Active.Import.Register");
  check_cases({
      {"a measurand of the key", {aligned, values_sent("c1", meter_values("Sample.Clock"))}, ""},
      {"a measurand the key does not list",
       {aligned, values_sent("c1", meter_values("Sample.Clock", "Voltage"))},
       "Voltage, which MeterValuesAlignedData does not list"},
      {"sampled values are not judged by it",
       {aligned, values_sent("c1", meter_values("Sample.Periodic", "Voltage"))},
       ""},
      {"the key not known", {values_sent("c1", meter_values("Sample.Clock", "Voltage"))}, ""},
      {"a stop's measurands of its keys", {stop_keys_1, stop_keys_2, stop("Current.Import")}, ""},
      {"a stop's measurand of neither key",
       {stop_keys_1, stop_keys_2, stop("Voltage")},
       "neither StopTxnSampledData nor StopTxnAlignedData"},
  });
}

}  // namespace
}  // namespace dcf::testing
