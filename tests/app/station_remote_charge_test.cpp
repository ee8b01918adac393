// Whole charges started by the central system: the real program in its namespace with the
// simulated car, the simulated reader and the scripted central system, which starts the charge
// remotely, limits it, stops it or reserves the connector first. The central system's record of
// the transaction must match the station's own meter, charge record and the car's count.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/central_system/record_check/record_check.hpp"
#include "tests/app/car_station.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/json.hpp"
#include "toolbox/misc/datetime.hpp"

namespace {

using dcf::toolbox::Json;
using dcf::toolbox::parse_json;
using namespace dcf::testing::station;
using namespace std::chrono_literals;

// Guards against a hung station only: the longest wait spans a whole charge of the car.
constexpr auto PATIENCE = 240s;
// The scripts' id tags and the first transaction id they give.
constexpr const char* REMOTE_TAG = "REMOTE01";
constexpr const char* RESERVED_TAG = "RESERVED01";
constexpr long FIRST_TRANSACTION_ID = 4711;
// The connector meter's lifelong register before the charge, Wh.
constexpr double METER_BEFORE = 123456.7;

// A call or an answer that the station sent, as the central system recorded it.
struct StationFrame {
  double t;  // CLOCK_MONOTONIC s
  Json message;
};

// The station with one connector, its OCPP client pointed at the central system in its
// namespace, which runs one of the scene scripts of sim/central_system/scripts; the car is put
// on the cable once the connector is idle.
class RemoteCharge : public ::testing::Test {
 protected:
  void start(const std::string& script, const std::string& car_name) {
    CarStation::Options options;
    options.stored = {{"cfg:BASIC.ocpp", "1"}};
    options.stored_fields = {
        {"OCPP:keys", "URL", "ws://127.0.0.1:" + std::to_string(CENTRAL_SYSTEM_PORT) + "/"},
        {"OCPP:keys", "ID", "CP_1"},
        {"meter-0", "energy", dcf::toolbox::dump_json(Json(METER_BEFORE))}};
    options.central_system =
        StationCentralSystem{central_dir.path().string(), central_system_script(script)};
    car = std::make_unique<CarStation>(options);
    ASSERT_EQ(car->error(), "");
    EXPECT_EQ(answered("ChangeConfiguration").at(0), parse_json(R"({"status": "Accepted"})"));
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
  // The station's answers to the central system's calls of `action`, oldest first: the payload
  // of a CallResult, a CallError as a whole.
  std::vector<Json> answers_to(const std::string& action) {
    std::vector<std::string> asked;
    std::vector<Json> found;
    for (const Json& line : station().central_system_record()) {
      const Json frame = line["event"] == "in" || line["event"] == "out"
                             ? parse_json(line["text"].get<std::string>())
                             : Json();
      if (line["event"] == "out" && frame.at(0) == 2 && frame.at(2) == action) {
        asked.push_back(frame.at(1).get<std::string>());
      } else if (line["event"] == "in" && frame.at(0) != 2 &&
                 std::find(asked.begin(), asked.end(), frame.at(1)) != asked.end()) {
        found.push_back(frame.at(0) == 3 ? frame.at(2) : frame);
      }
    }
    return found;
  }
  // Waits for the station's answers to `n` calls of `action`.
  std::vector<Json> answered(const std::string& action, std::size_t n = 1) {
    EXPECT_TRUE(until([&] { return answers_to(action).size() >= n; })) << action << "\n"
                                                                       << station().output();
    return answers_to(action);
  }

  // The transaction as the station started it: waits for its StartTransaction and the answer.
  Json started_transaction() {
    EXPECT_TRUE(until([&] { return !calls("StartTransaction").empty(); })) << station().output();
    return calls("StartTransaction").at(0);
  }
  // The central system's transaction id of the station's first StartTransaction, once its answer
  // is in the record (the call is recorded before it); -1 when none comes within the patience.
  long transaction_id() {
    long answered = -1;
    until([&] {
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
            answered = frame.at(2)["transactionId"].get<long>();
            return true;
          }
        }
      }
      return false;
    });
    return answered;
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

  // The transaction billed what was delivered: meterStop - meterStart within 0.5 % (at least
  // 1 Wh) of the saved record's energy, within 2 % of the car's own count.
  void expect_billed(const Json& start, const Json& stop, const std::string& session_id,
                     double car_wh) {
    const std::string record = "charge-0:" + session_id;
    ASSERT_TRUE(until([&] { return !hget(persistent(), record, "energy").empty(); })) << record;
    const double saved = std::stod(hget(persistent(), record, "energy"));
    const double counted = stop["meterStop"].get<double>() - start["meterStart"].get<double>();
    EXPECT_NEAR(counted, saved, std::max(1.0, 0.005 * saved)) << stop.dump();
    EXPECT_NEAR(counted, car_wh, std::max(1.0, 0.02 * car_wh)) << stop.dump();
  }

  // The orderly stop; then every frame the station sent passes the payload schemas.
  void expect_orderly_stop() {
    ASSERT_EQ(dcf::testing::signal_process(station().pid(), SIGTERM), 0);
    EXPECT_EQ(station().wait(), 0) << station().output();
    expect_going_away();
    expect_valid_frames();
  }
  // The station ended its connection by a close frame of its own, 1001 (going away), the last
  // event of the record: the position of that close.
  std::size_t expect_going_away() {
    const std::vector<Json> record = station().central_system_record();
    const auto last = std::find_if(record.rbegin(), record.rend(),
                                   [](const Json& event) { return event["event"] == "close"; });
    EXPECT_TRUE(last == record.rbegin()) << (last == record.rend() ? "no close" : last->dump());
    if (last == record.rend()) {
      return 0;
    }
    EXPECT_EQ((*last)["by"], "client") << last->dump();
    EXPECT_EQ((*last)["code"], 1001) << last->dump();
    return static_cast<std::size_t>(record.rend() - last) - 1;
  }
  void expect_valid_frames() {
    std::string failures;
    for (const auto& failure : dcf::sim::central_system::check_record_file(
             central_dir.path() / "record.jsonl", DCF_OCPP_SCHEMA_ROOT)) {
      failures += dcf::sim::central_system::describe(failure) + "\n";
    }
    EXPECT_EQ(failures, "");
  }

  dcf::testing::TempDir central_dir{"station-csms"};
  std::unique_ptr<CarStation> car;
  std::string car_name_;
};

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

const Json ACCEPTED = parse_json(R"({"status": "Accepted"})");

// The tests' car charges for 30 s after a 5 s cable check and unplugs 6 s after its session: its
// Finishing outlasts two passes of the station's status loop (2 s each).
TEST_F(RemoteCharge, StartedRemotelyChargesUnderItsProfileAndEndsWhenTheCarLeaves) {
  start("remote_start", "tests/app/cars/remote_start");
  ASSERT_FALSE(HasFatalFailure());
  plug_in();
  ASSERT_TRUE(reported("Preparing")) << station().output();
  EXPECT_EQ(answered("RemoteStartTransaction").at(0), ACCEPTED);

  const Json start = started_transaction();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(start["connectorId"], 1);
  EXPECT_EQ(start["idTag"], REMOTE_TAG);
  // No energy flows before the car's slow cable check ends: the register as it stood, in Wh.
  EXPECT_EQ(start["meterStart"], static_cast<long>(METER_BEFORE)) << start.dump();
  EXPECT_TRUE(std::regex_match(start["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")))
      << start.dump();
  const long id = transaction_id();
  EXPECT_EQ(id, FIRST_TRANSACTION_ID);

  // During energy transfer the remote start's profile holds: 20 A on three phases.
  ASSERT_TRUE(until([&] { return amperage() > 0; })) << station().output();
  EXPECT_TRUE(until([&] { return max_power() == "13800.0"; })) << max_power();

  const Json car_seen = car_summary();
  EXPECT_EQ(car_seen["ended"], "duration") << car_seen.dump() << "\n" << station().output();
  const Json stop = stopped_transaction();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(stop["transactionId"], id);
  EXPECT_EQ(stop["reason"], "Local");
  expect_billed(start, stop, car_seen["session_id"].get<std::string>(),
                car_seen["energy_wh"].get<double>());
  const double counted = stop["meterStop"].get<double>() - start["meterStart"].get<double>();

  // Sampled values name the transaction, clock-aligned ones none and are stamped on the 10 s
  // boundaries. Both registers are readings: they lie within the transaction's meter, never go
  // back, and follow the energy in steps of what flowed between two values (20 A on 3 phases,
  // 13.8 kW: about 40 Wh in 10 s), not in steps of a persistence threshold. Clock-aligned
  // currents are those of their instant.
  struct Series {
    std::vector<double> wh;
    double largest_step = 0;
    void add(double value) {
      if (!wh.empty()) {
        EXPECT_GE(value, wh.back());
        largest_step = std::max(largest_step, value - wh.back());
      }
      wh.push_back(value);
    }
  };
  Series sampled;
  Series aligned;
  double aligned_current = 0;
  const std::regex on_boundary(R"(.*T\d\d:\d\d:\d0(\.0+)?Z)");
  for (const Json& sample : calls("MeterValues")) {
    EXPECT_EQ(sample["connectorId"], 1) << sample.dump();
    for (const Json& value : sample["meterValue"]) {
      for (const Json& reading : value["sampledValue"]) {
        const double number = std::stod(reading["value"].get<std::string>());
        const bool energy = reading.value("measurand", "Energy.Active.Import.Register") ==
                            "Energy.Active.Import.Register";
        if (reading.value("context", "Sample.Periodic") == "Sample.Clock") {
          EXPECT_FALSE(sample.contains("transactionId")) << sample.dump();
          EXPECT_TRUE(std::regex_match(value["timestamp"].get<std::string>(), on_boundary))
              << sample.dump();
          if (energy) {
            aligned.add(number);
          } else {
            aligned_current = std::max(aligned_current, number);
          }
        } else {
          EXPECT_EQ(sample["transactionId"], id) << sample.dump();
          if (energy) {
            sampled.add(number);
          }
        }
      }
    }
  }
  for (const Series* series : {&sampled, &aligned}) {
    ASSERT_GE(series->wh.size(), 3u);
    EXPECT_GE(series->wh.front(), start["meterStart"].get<double>());
    EXPECT_LE(series->wh.back(), stop["meterStop"].get<double>() + 1);
    EXPECT_LE(series->largest_step, 60.0);
  }
  // The clock-aligned register covers the charge up to its last interval.
  EXPECT_GE(aligned.wh.back() - aligned.wh.front(), counted - 60.0);
  EXPECT_GT(aligned_current, 15.0);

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
  start("tests/app/cs_scripts/limit_remote_stop", "tests/app/cars/long_charge");
  ASSERT_FALSE(HasFatalFailure());
  plug_in();
  EXPECT_EQ(answered("RemoteStartTransaction").at(0), ACCEPTED);
  const Json start_payload = started_transaction();
  ASSERT_FALSE(HasFailure());
  const long id = transaction_id();

  // 10 A on three phases for the running transaction, above the remote start's profile, in
  // force within two passes of the limits: before the central system asks for the composite
  // schedule, 25 s after the profile was accepted.
  EXPECT_EQ(answered("SetChargingProfile").at(0), ACCEPTED);
  bool asked_first = false;
  EXPECT_TRUE(until([&] {
    const bool limited = max_power() == "6900.0";
    asked_first = !answers_to("GetCompositeSchedule").empty();
    return limited || asked_first;
  }));
  EXPECT_FALSE(asked_first) << max_power();
  // The car follows: 6900 W at its 400 V.
  EXPECT_TRUE(until([&] { return amperage() > 0 && amperage() <= 17.25; })) << amperage();

  const Json composite = answered("GetCompositeSchedule").at(0);
  EXPECT_EQ(composite["status"], "Accepted") << composite.dump();
  EXPECT_EQ(composite["connectorId"], 1) << composite.dump();
  const Json periods = composite["chargingSchedule"]["chargingSchedulePeriod"];
  ASSERT_FALSE(periods.empty()) << composite.dump();
  EXPECT_EQ(periods.at(0)["startPeriod"], 0) << composite.dump();
  EXPECT_EQ(periods.at(0)["limit"].get<double>(), 10.0) << composite.dump();

  EXPECT_EQ(answered("RemoteStopTransaction").at(0), ACCEPTED);
  const Json stop = stopped_transaction();
  EXPECT_EQ(stop["transactionId"], id);
  EXPECT_EQ(stop["reason"], "Remote");
  const Json car_seen = car_summary();
  EXPECT_EQ(car_seen["ended"], "station_notification") << car_seen.dump();
  EXPECT_EQ(car_seen["limits"]["max_power"].at(0), 6900.0) << car_seen.dump();
  // A stop the station starts is reported once the session's energy is counted in full.
  expect_billed(start_payload, stop, car_seen["session_id"].get<std::string>(),
                car_seen["energy_wh"].get<double>());
  expect_nothing_left();
  expect_orderly_stop();
}

TEST_F(RemoteCharge, ReservedConnectorStartsOnlyForItsTag) {
  start("tests/app/cs_scripts/reservation", "tests/app/cars/remote_start");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(answered("ReserveNow").at(0), ACCEPTED);
  ASSERT_TRUE(reported("Reserved")) << station().output();

  // The central system asks for another tag first, then for the reserved one.
  plug_in();
  const std::vector<Json> starts = answered("RemoteStartTransaction", 2);
  ASSERT_GE(starts.size(), 2U);
  EXPECT_EQ(starts[0], parse_json(R"({"status": "Rejected"})"));
  EXPECT_EQ(starts[1], ACCEPTED);
  const Json start = started_transaction();
  EXPECT_EQ(start["idTag"], RESERVED_TAG);
  EXPECT_EQ(start["reservationId"], 7) << start.dump();
  EXPECT_TRUE(until([&] {
    return redis(persistent(), {"EXISTS", "OCPP:reservations"}) == ":0\r\n";
  }));

  EXPECT_EQ(car_summary()["ended"], "duration");
  EXPECT_EQ(stopped_transaction()["reason"], "Local");
  expect_nothing_left();
  expect_orderly_stop();
}

// A remote start that no car takes up within ConnectionTimeOut (10 s) is withdrawn: the connector
// is Available again, and a car that comes later is never authorised by it, gets no energy and
// no transaction.
TEST_F(RemoteCharge, ACarAfterTheConnectionTimeOutOfARemoteStartGetsNothing) {
  start("remote_start_timeout", "remote_start");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(answered("RemoteStartTransaction").at(0), ACCEPTED);
  EXPECT_TRUE(until([&] {
    return in_order(statuses(), {"Preparing", "Available"});
  })) << dcf::toolbox::dump_json(Json(statuses()));

  plug_in();
  ASSERT_TRUE(car->line("MessageProcessThread", "Session started received")) << station().output();
  // The car has asked three times for its authorisation and been kept waiting.
  std::size_t from = station().output().rfind("Session started received");
  for (int asked = 0; asked < 3; ++asked) {
    ASSERT_TRUE(station().wait_for_line("MessageProcessThread", "Request Authorization received",
                                        30s, from))
        << station().output();
    from = station().output().find("Request Authorization received", from) + 1;
  }
  // The request of the car's session holds the start ended: nothing will authorise it.
  const Json request = parse_json(bulk_text(redis(volatile_sock(), {"GET", "auth:req-0"})));
  EXPECT_FALSE(request["ocpp_transaction"]["end_timestamp"].is_null()) << request.dump();
  EXPECT_EQ(line_position(station().output().substr(from), "Evse-0", "Switching to state T1"),
            std::string::npos);
  EXPECT_EQ(amperage(), 0.0);
  EXPECT_TRUE(calls("StartTransaction").empty());
  EXPECT_TRUE(calls("StopTransaction").empty());
  EXPECT_EQ(redis(persistent(), {"EXISTS", "OCPP:transactions"}), ":0\r\n");
  const std::vector<std::string> seen = statuses();
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "Charging"), seen.end());
  expect_orderly_stop();
}

// SIGTERM during current demand: the orderly stop closes the transaction before the program
// ends, reason Other, with the time of the stop and the energy of the whole session, and the
// central system has it at once. Nothing is left for the next start to report as PowerLoss.
TEST_F(RemoteCharge, SigtermDuringCurrentDemandStopsTheTransactionBeforeTheEnd) {
  start("remote_start", "long_charge");
  ASSERT_FALSE(HasFatalFailure());
  plug_in();
  const Json start_payload = started_transaction();
  ASSERT_FALSE(HasFailure());
  const long id = transaction_id();
  ASSERT_TRUE(until([&] { return amperage() > 0 && !calls("MeterValues").empty(); }))
      << station().output();

  const auto signalled = std::chrono::system_clock::now();
  ASSERT_EQ(dcf::testing::signal_process(station().pid(), SIGTERM), 0);
  EXPECT_EQ(station().wait(), 0) << station().output();
  const std::vector<Json> stops = calls("StopTransaction");
  ASSERT_EQ(stops.size(), 1u) << station().output();
  // The connection's close frame follows the stop's answer.
  const std::size_t closed_at = expect_going_away();
  const std::vector<Json> events = station().central_system_record();
  std::size_t stop_answered_at = events.size();
  std::string stop_uid;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::optional<Json> frame =
        dcf::toolbox::try_parse_json(events[i].value("text", std::string()));
    if (!frame || !frame->is_array() || frame->size() < 3) {
      continue;
    }
    if (events[i]["event"] == "in" && (*frame)[0] == 2 && (*frame)[2] == "StopTransaction") {
      stop_uid = (*frame)[1].get<std::string>();
    } else if (events[i]["event"] == "out" && (*frame)[0] == 3 && (*frame)[1] == stop_uid) {
      stop_answered_at = i;
    }
  }
  EXPECT_LT(stop_answered_at, closed_at);
  const Json& stop = stops[0];
  EXPECT_EQ(stop["transactionId"], id);
  EXPECT_EQ(stop["reason"], "Other");
  const auto stamp = dcf::toolbox::safe_str_to_utc(stop["timestamp"].get<std::string>()).instant();
  EXPECT_GE(stamp, std::chrono::floor<std::chrono::seconds>(signalled) - std::chrono::seconds(1));
  EXPECT_LE(stamp, signalled + std::chrono::seconds(5));
  std::smatch session;
  const std::string output = station().output();
  ASSERT_TRUE(std::regex_search(output, session, std::regex(R"('session_id': '([0-9a-f]+)')")));
  const std::string record = "charge-0:" + session[1].str();
  ASSERT_FALSE(hget(persistent(), record, "energy").empty()) << record;
  const double saved = std::stod(hget(persistent(), record, "energy"));
  const double counted =
      stop["meterStop"].get<double>() - start_payload["meterStart"].get<double>();
  EXPECT_GT(saved, 0.0);
  EXPECT_NEAR(counted, saved, std::max(1.0, 0.005 * saved)) << stop.dump();
  EXPECT_EQ(redis(persistent(), {"EXISTS", "OCPP:transactions"}), ":0\r\n");
  // What stays queued for the next start is at most a sample of the station's own meter outside
  // any transaction, taken when the stop was under way (a clock-aligned one at a minute's turn).
  const std::string queued = redis(persistent(), {"HVALS", "OCPP:outbound_queue"});
  std::istringstream lines(queued);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("{")) {
      continue;
    }
    const std::optional<Json> entry = dcf::toolbox::try_parse_json(line);
    ASSERT_TRUE(entry.has_value()) << line;
    EXPECT_EQ(entry->value("type", std::string()), "MeterValuesPayload") << line;
    EXPECT_TRUE(entry->at("payload").value("transaction_id", Json()).is_null()) << line;
  }
  expect_valid_frames();
}

}  // namespace
