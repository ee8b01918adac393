// Whole charges started by the central system: the real program in its namespace with the
// simulated car, the simulated reader and the scripted central system, which starts the charge
// remotely, limits it, stops it or reserves the connector first. The central system's record of
// the transaction must match the station's own meter, charge record and the car's count.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/app/car_station.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/json.hpp"

namespace {

using dcf::toolbox::Json;
using dcf::toolbox::parse_json;
using namespace dcf::testing::station;
using namespace std::chrono_literals;

// Guards against a hung station only: the longest wait spans a whole charge of the car.
constexpr auto PATIENCE = 240s;
constexpr const char* ID_TAG = "REMOTE-0001";
// The connector meter's lifelong register before the charge, Wh.
constexpr double METER_BEFORE = 123456.7;
// The central system's TxProfile of the remote start: 20 A on three phases.
constexpr const char* TX_PROFILE_20A = R"({"chargingProfileId": 11, "stackLevel": 0,
    "chargingProfilePurpose": "TxProfile", "chargingProfileKind": "Relative",
    "chargingSchedule": {"chargingRateUnit": "A",
    "chargingSchedulePeriod": [{"startPeriod": 0, "limit": 20, "numberPhases": 3}]}})";

// A call or an answer that the station sent, as the central system recorded it.
struct StationFrame {
  double t;  // CLOCK_MONOTONIC s
  Json message;
};

// The station with one connector, its OCPP client pointed at the central system in its
// namespace, and the car put on the cable once the connector is idle.
class RemoteCharge : public ::testing::Test {
 protected:
  void start(const std::string& car_name) {
    CarStation::Options options;
    options.stored = {{"cfg:BASIC.ocpp", "1"}};
    options.stored_fields = {
        {"OCPP:keys", "URL", "ws://127.0.0.1:" + std::to_string(CENTRAL_SYSTEM_PORT) + "/"},
        {"OCPP:keys", "ID", "CP_1"},
        {"meter-0", "energy", dcf::toolbox::dump_json(Json(METER_BEFORE))}};
    options.central_system = StationCentralSystem{central_dir.path().string()};
    car = std::make_unique<CarStation>(options);
    ASSERT_EQ(car->error(), "");
    ASSERT_TRUE(until([&] { return !calls("BootNotification").empty(); })) << station().output();
    EXPECT_EQ(call("ChangeConfiguration", R"({"key": "MeterValueSampleInterval", "value": "10"})"),
              R"({"status":"Accepted"})");
    car_name_ = car_name;
  }

  // Puts the car on the cable.
  void plug_in() { car->load(car_name_); }

  Station& station() { return car->program(); }
  std::string persistent() { return station().inside(PERSISTENT_SOCK); }
  std::string volatile_sock() { return station().inside(VOLATILE_SOCK); }
  std::string hget(const std::string& socket, const std::string& key, const std::string& field) {
    return bulk_text(redis(socket, {"HGET", key, field}));
  }
  std::string max_power() {
    return bulk_text(redis(volatile_sock(), {"GET", "dynamic_cfg:OCPP0.max_power"}));
  }
  double amperage() {
    const std::string text = hget(volatile_sock(), "meter-0", "amperage");
    return text.empty() ? 0.0 : std::stod(text);
  }

  // Reads the program's output while waiting for `done`; false when it did not hold within the
  // patience.
  bool until(const std::function<bool()>& done) {
    return dcf::testing::wait_until(
        [&] {
          station().read_some();
          return done();
        },
        PATIENCE);
  }

  // Every frame the station sent, oldest first.
  std::vector<StationFrame> station_frames() {
    std::vector<StationFrame> found;
    for (const Json& line : station().central_system_record()) {
      if (line["event"] == "in") {
        found.push_back({line["t"].get<double>(), parse_json(line["text"].get<std::string>())});
      }
    }
    return found;
  }
  // The payloads of the station's calls of `action`, oldest first.
  std::vector<Json> calls(const std::string& action) {
    std::vector<Json> found;
    for (const StationFrame& frame : station_frames()) {
      if (frame.message.at(0) == 2 && frame.message.at(2) == action) {
        found.push_back(frame.message.at(3));
      }
    }
    return found;
  }
  // The statuses connector 1 reported, oldest first.
  std::vector<std::string> statuses() {
    std::vector<std::string> found;
    for (const Json& payload : calls("StatusNotification")) {
      if (payload["connectorId"] == 1) {
        found.push_back(payload["status"].get<std::string>());
      }
    }
    return found;
  }
  bool reported(const std::string& status) {
    return until([&] {
      const std::vector<std::string> seen = statuses();
      return std::find(seen.begin(), seen.end(), status) != seen.end();
    });
  }
  // The central system's call; the payload of the station's answer (a CallError as a whole).
  std::string call(const std::string& action, const std::string& payload) {
    const Json answer = parse_json(station().central_system_control(
        {"call", "--", action, dcf::toolbox::dump_json_compact(parse_json(payload))}));
    return dcf::toolbox::dump_json_compact(answer.at(0) == 3 ? answer.at(2) : answer);
  }

  // The transaction as the station started it: waits for its StartTransaction and the answer.
  Json started_transaction() {
    EXPECT_TRUE(until([&] { return !calls("StartTransaction").empty(); })) << station().output();
    return calls("StartTransaction").at(0);
  }
  // The central system's transaction id of the station's first StartTransaction.
  long transaction_id() {
    std::string id;
    for (const Json& line : station().central_system_record()) {
      if (line["event"] == "in") {
        const Json frame = parse_json(line["text"].get<std::string>());
        if (frame.at(0) == 2 && frame.at(2) == "StartTransaction" && id.empty()) {
          id = frame.at(1).get<std::string>();
        }
      } else if (line["event"] == "out" && !id.empty()) {
        const Json frame = parse_json(line["text"].get<std::string>());
        if (frame.at(0) == 3 && frame.at(1) == id) {
          return frame.at(2)["transactionId"].get<long>();
        }
      }
    }
    return -1;
  }

  Json stopped_transaction() {
    EXPECT_TRUE(until([&] { return !calls("StopTransaction").empty(); })) << station().output();
    return calls("StopTransaction").at(0);
  }
  Json car_summary() {
    EXPECT_TRUE(car->wait_summaries(1, PATIENCE));
    return car->summaries().at(0);
  }

  // Once the charge is over: the fallback limit in force again, no transaction, no message
  // left to send and no profile of connector 1 left.
  void expect_nothing_left() {
    EXPECT_TRUE(until([&] { return max_power() == "40000"; })) << max_power();
    for (const char* key :
         {"OCPP:transactions", "OCPP:outbound_queue", "OCPP:charging_profiles_connector_1"}) {
      EXPECT_TRUE(until([&] { return redis(persistent(), {"EXISTS", key}) == ":0\r\n"; })) << key;
    }
  }

  void expect_orderly_stop() {
    ASSERT_EQ(::kill(station().pid(), SIGTERM), 0);
    EXPECT_EQ(station().wait(), 0) << station().output();
  }

  dcf::testing::TempDir central_dir{"station-csms"};
  std::unique_ptr<CarStation> car;
  std::string car_name_;
};

std::string remote_start(const std::string& id_tag, bool with_profile) {
  Json payload = {{"connectorId", 1}, {"idTag", id_tag}};
  if (with_profile) {
    payload["chargingProfile"] = parse_json(TX_PROFILE_20A);
  }
  return dcf::toolbox::dump_json_compact(payload);
}

// The statuses appear in this order among those reported.
bool in_order(const std::vector<std::string>& reported, const std::vector<std::string>& wanted) {
  auto at = reported.begin();
  for (const std::string& status : wanted) {
    at = std::find(at, reported.end(), status);
    if (at == reported.end()) {
      return false;
    }
    ++at;
  }
  return true;
}

// UTC time text, `seconds` from now.
std::string utc_in(int seconds) {
  const std::time_t at = std::time(nullptr) + seconds;
  std::tm parts{};
  ::gmtime_r(&at, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

TEST_F(RemoteCharge, StartedRemotelyChargesUnderItsProfileAndEndsWhenTheCarLeaves) {
  start("remote_start");
  ASSERT_FALSE(HasFatalFailure());
  plug_in();
  ASSERT_TRUE(reported("Preparing")) << station().output();
  EXPECT_EQ(call("RemoteStartTransaction", remote_start(ID_TAG, true)), R"({"status":"Accepted"})");

  const Json start = started_transaction();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(start["connectorId"], 1);
  EXPECT_EQ(start["idTag"], ID_TAG);
  // No energy flows before the car's slow cable check ends: the register as it stood, in Wh.
  EXPECT_EQ(start["meterStart"], static_cast<long>(METER_BEFORE)) << start.dump();
  EXPECT_TRUE(std::regex_match(start["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")))
      << start.dump();
  const long id = transaction_id();
  EXPECT_NE(id, -1);

  // During energy transfer the remote start's profile holds: 20 A on three phases.
  ASSERT_TRUE(until([&] { return amperage() > 0; })) << station().output();
  EXPECT_TRUE(until([&] { return max_power() == "13800.0"; })) << max_power();

  const Json car_seen = car_summary();
  EXPECT_EQ(car_seen["ended"], "duration") << car_seen.dump();
  const Json stop = stopped_transaction();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(stop["transactionId"], id);
  EXPECT_EQ(stop["reason"], "Local");
  const std::string record = "charge-0:" + car_seen["session_id"].get<std::string>();
  ASSERT_TRUE(until([&] { return !hget(persistent(), record, "energy").empty(); })) << record;
  const double saved = std::stod(hget(persistent(), record, "energy"));
  const double counted = stop["meterStop"].get<double>() - start["meterStart"].get<double>();
  EXPECT_NEAR(counted, saved, 0.005 * saved);
  EXPECT_NEAR(counted, car_seen["energy_wh"].get<double>(),
              0.02 * car_seen["energy_wh"].get<double>());

  // Every sample names the transaction, and the register never goes back.
  double register_wh = 0;
  const std::vector<Json> samples = calls("MeterValues");
  EXPECT_FALSE(samples.empty());
  for (const Json& sample : samples) {
    EXPECT_EQ(sample["connectorId"], 1) << sample.dump();
    EXPECT_EQ(sample["transactionId"], id) << sample.dump();
    for (const Json& value : sample["meterValue"]) {
      for (const Json& sampled : value["sampledValue"]) {
        if (sampled.value("measurand", "Energy.Active.Import.Register") ==
            "Energy.Active.Import.Register") {
          const double wh = std::stod(sampled["value"].get<std::string>());
          EXPECT_GE(wh, register_wh) << sample.dump();
          register_wh = wh;
        }
      }
    }
  }

  EXPECT_TRUE(until([&] {
    return in_order(statuses(), {"Preparing", "Charging", "Finishing", "Available"});
  })) << dcf::toolbox::dump_json(Json(statuses()));
  expect_nothing_left();
  std::vector<std::string> walk = {"Switching to state TIdle"};
  for (const std::string& line : state_walk(0, 17)) {
    walk.push_back(line);
  }
  const std::vector<std::size_t> found = positions(station().output(), walk);
  for (std::size_t i = 0; i < walk.size(); ++i) {
    EXPECT_NE(found[i], std::string::npos) << walk[i];
  }
  expect_orderly_stop();
}

TEST_F(RemoteCharge, LimitedThenStoppedRemotely) {
  start("long_charge");
  ASSERT_FALSE(HasFatalFailure());
  plug_in();
  ASSERT_TRUE(reported("Preparing")) << station().output();
  EXPECT_EQ(call("RemoteStartTransaction", remote_start(ID_TAG, true)), R"({"status":"Accepted"})");
  started_transaction();
  ASSERT_FALSE(HasFailure());
  const long id = transaction_id();
  ASSERT_TRUE(until([&] { return amperage() > 0; })) << station().output();

  // 10 A on three phases for the running transaction, above the remote start's profile.
  Json limit = parse_json(R"({"connectorId": 1, "csChargingProfiles": {"chargingProfileId": 12,
      "stackLevel": 1, "chargingProfilePurpose": "TxProfile", "chargingProfileKind": "Relative",
      "chargingSchedule": {"chargingRateUnit": "A",
      "chargingSchedulePeriod": [{"startPeriod": 0, "limit": 10, "numberPhases": 3}]}}})");
  limit["csChargingProfiles"]["transactionId"] = id;
  EXPECT_EQ(call("SetChargingProfile", dcf::toolbox::dump_json_compact(limit)),
            R"({"status":"Accepted"})");
  EXPECT_TRUE(until([&] { return max_power() == "6900.0"; })) << max_power();
  // The car follows: 6900 W at its 400 V.
  EXPECT_TRUE(until([&] { return amperage() > 0 && amperage() <= 17.25; })) << amperage();

  const Json composite = parse_json(call(
      "GetCompositeSchedule", R"({"connectorId": 1, "duration": 600, "chargingRateUnit": "A"})"));
  EXPECT_EQ(composite["status"], "Accepted") << composite.dump();
  EXPECT_EQ(composite["connectorId"], 1) << composite.dump();
  const Json periods = composite["chargingSchedule"]["chargingSchedulePeriod"];
  ASSERT_FALSE(periods.empty()) << composite.dump();
  EXPECT_EQ(periods.at(0)["startPeriod"], 0) << composite.dump();
  EXPECT_EQ(periods.at(0)["limit"].get<double>(), 10.0) << composite.dump();

  EXPECT_EQ(call("RemoteStopTransaction", R"({"transactionId": )" + std::to_string(id) + "}"),
            R"({"status":"Accepted"})");
  const Json stop = stopped_transaction();
  EXPECT_EQ(stop["transactionId"], id);
  EXPECT_EQ(stop["reason"], "Remote");
  const Json car_seen = car_summary();
  EXPECT_EQ(car_seen["ended"], "station_notification") << car_seen.dump();
  EXPECT_EQ(car_seen["limits"]["max_power"].at(0), 6900.0) << car_seen.dump();
  expect_nothing_left();
  expect_orderly_stop();
}

TEST_F(RemoteCharge, ReservedConnectorStartsOnlyForItsTag) {
  start("remote_start");
  ASSERT_FALSE(HasFatalFailure());
  const std::string reserve = R"({"connectorId": 1, "expiryDate": ")" + utc_in(3600) +
                              R"(", "idTag": ")" + ID_TAG + R"(", "reservationId": 7})";
  EXPECT_EQ(call("ReserveNow", reserve), R"({"status":"Accepted"})");
  ASSERT_TRUE(reported("Reserved")) << station().output();

  plug_in();
  ASSERT_TRUE(until([&] {
    return car->devices().control({"model", "comm_module", "car", "state"}).find("plugged 1") !=
           std::string::npos;
  }));
  EXPECT_EQ(call("RemoteStartTransaction", remote_start("OTHER-0002", false)),
            R"({"status":"Rejected"})");
  EXPECT_EQ(call("RemoteStartTransaction", remote_start(ID_TAG, false)),
            R"({"status":"Accepted"})");
  const Json start = started_transaction();
  EXPECT_EQ(start["idTag"], ID_TAG);
  EXPECT_EQ(start["reservationId"], 7) << start.dump();
  EXPECT_TRUE(until([&] {
    return redis(persistent(), {"EXISTS", "OCPP:reservations"}) == ":0\r\n";
  }));

  EXPECT_EQ(car_summary()["ended"], "duration");
  EXPECT_EQ(stopped_transaction()["reason"], "Local");
  expect_nothing_left();
  expect_orderly_stop();
}

}  // namespace
