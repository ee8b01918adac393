// Charges through the whole program while the central system goes away and the station is
// killed: each case runs short charges of the simulated car (free mode or remote starts) through
// one fault and then lets the run checker judge the central system's record and the station's
// store. Nothing here measures time; every wait is a condition with a patience.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/central_system/record_check/record_check.hpp"
#include "tests/app/car_station.hpp"
#include "tests/app/central_system_record.hpp"
#include "tests/app/ocpp_record_checker.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/json.hpp"

namespace {

using dcf::toolbox::Json;
using namespace dcf::testing::station;
using namespace dcf::testing::ocpp_check;
using namespace std::chrono_literals;

// Only a guard against a hung station: a start, a registration or a whole short charge.
constexpr auto PATIENCE = 120s;
constexpr const char* FREE_TAG = "FREE1";

// One connector charging in free mode, with the scripted central system in its namespace and
// meter values every 5 s.
class FaultStation {
 public:
  // How the car's charges start: in free mode, or by the central system's RemoteStartTransaction.
  enum class Start { free_mode, remote };

  explicit FaultStation(Start start = Start::free_mode) : _start(start) {
    StationSetup setup;
    setup.static_cfg =
        dcf::testing::read_file(std::string(DCF_SOURCE_DIR) + "/resources/config_static.cfg");
    setup.sim_dir = _devices.dir();
    setup.stored = {{"cfg:BASIC.ocpp", "1"}, {"cfg:RFID.antenna_gain", "4"}};
    const std::string url = "ws://127.0.0.1:" + std::to_string(CENTRAL_SYSTEM_PORT) + "/";
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"URL", url},
             {"ID", "CP_1"},
             {"OcppFreeMode", start == Start::free_mode ? "true" : "false"},
             {"OcppFreeModeConnector1", FREE_TAG},
             {"MeterValueSampleInterval", "5"}}) {
      setup.stored_fields.push_back({"OCPP:keys", key, value});
    }
    setup.central_system = StationCentralSystem{_central_dir.path().string()};
    _station = std::make_unique<Station>(setup);
  }

  Station& station() { return *_station; }
  // From the next plug-in on, charges start as `start` says (free mode switched in the store,
  // as the set-up page does).
  void starts_by(Start start) {
    _start = start;
    redis(persistent(),
          {"HSET", "OCPP:keys", "OcppFreeMode", start == Start::free_mode ? "true" : "false"});
  }
  // The transactions the kills cut so far.
  const std::vector<CutTransaction>& cut() const { return _cut; }
  std::string persistent() const { return _station->inside(PERSISTENT_SOCK); }

  // Waits for `done`, reading the program's output meanwhile (a full pipe would stop it).
  bool until(const std::function<bool()>& done, std::chrono::seconds patience = PATIENCE) {
    return dcf::testing::wait_until(
        [&] {
          _station->read_some();
          return done();
        },
        patience);
  }

  // The program started (again) and its connector idle.
  bool idle() { return _station->wait_for_line("Evse-0", "Switching to state TIdle", PATIENCE); }

  // Puts the car on the cable for one short session.
  void plug() {
    _devices.control({"model", "comm_module", "car", "scenario",
                      std::string(DCF_SOURCE_DIR) + "/sim/cars/ocpp_short_sessions.json"});
  }
  // Puts the car on the cable; a remote start is asked for once the connector is Preparing.
  bool start_charge() {
    const std::size_t preparing = statuses("Preparing");
    plug();
    if (_start == Start::free_mode) {
      return true;
    }
    if (!until([&] { return statuses("Preparing") > preparing; })) {
      return false;
    }
    const std::string answer =
        control({"call", "RemoteStartTransaction", R"({"connectorId": 1, "idTag": "REMOTE01"})"});
    return answer.find("Accepted") != std::string::npos;
  }
  // The car's session since the last plug-in has ended and the car is off the cable.
  bool car_done() const {
    return !_devices.control({"model", "comm_module", "car", "summary"}).empty() &&
           _devices.control({"model", "comm_module", "car", "state"}).find("plugged 0") !=
               std::string::npos;
  }
  std::size_t statuses(const std::string& status) const {
    const std::vector<std::string> seen = statuses_reported(_station->central_system_record(), 1);
    return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), status));
  }

  // The central system away: every opening refused, the open connection cut.
  void go_offline() {
    control({"refuse", "503"});
    try {
      control({"drop"});
    } catch (const std::runtime_error&) {
      // no connection open: the station was away already
    }
    _refused = true;
  }
  void go_online() { control({"refuse", "0"}); }

  // Kills the program during whatever it does, then starts it again with the central system
  // reachable or not, and waits until its connector is idle.
  bool kill_and_restart(bool reachable) {
    if (!kill()) {
      return false;
    }
    if (reachable) {
      go_online();
    } else {
      go_offline();
    }
    restarted_at = monotonic_now();
    return _station->start_again() && idle();
  }

  // The payloads of the calls `action` received so far (copies included).
  std::vector<Json> received(const std::string& action) const {
    return calls_received(_station->central_system_record(), action);
  }
  // The status of connector 1 that the central system heard last.
  std::string last_status() const {
    const std::vector<std::string> seen = statuses_reported(_station->central_system_record(), 1);
    return seen.empty() ? "" : seen.back();
  }
  bool received_stop(const std::string& reason) const {
    for (const Json& stop : received("StopTransaction")) {
      if (stop.value("reason", "") == reason) {
        return true;
      }
    }
    return false;
  }
  // The PowerLoss StopTransactions received so far (copies included).
  std::size_t power_loss_stops() const {
    const std::vector<Json> stops = received("StopTransaction");
    return static_cast<std::size_t>(std::count_if(stops.begin(), stops.end(), [](const Json& stop) {
      return stop.value("reason", "") == "PowerLoss";
    }));
  }

  // Energy flows: the live charge has started and the cached transaction exists.
  bool charging() const {
    const std::string start =
        redis(_station->inside(VOLATILE_SOCK), {"HGET", "charge-0:current", "start"});
    return start.rfind("$-1", 0) != 0 && !start.empty() &&
           !cached_transactions(persistent()).empty();
  }
  // The cached transaction has the id the central system gave.
  bool has_id() const {
    const std::vector<CutTransaction> cached = cached_transactions(persistent());
    return !cached.empty() && cached.front().record["transaction_id"].is_number_integer();
  }
  bool queued(const std::string& type) const {
    return redis(persistent(), {"HVALS", "OCPP:outbound_queue"}).find(type) != std::string::npos;
  }
  bool no_open_transaction() const { return cached_transactions(persistent()).empty(); }

  // Kills the program alone and keeps what the kill cut.
  bool kill() {
    const double signalled = monotonic_now();
    if (!_station->kill_program()) {
      return false;
    }
    _kills.push_back({signalled, monotonic_now()});
    for (CutTransaction& cut : cached_transactions(persistent())) {
      cut.gone = _kills.back().gone;
      _cut.push_back(std::move(cut));
    }
    return true;
  }

  std::string control(const std::vector<std::string>& args) const {
    return _station->central_system_control(args);
  }
  // The central system answers `actions` (transaction calls) only after `seconds`; all at
  // once again with none.
  void delay_answers(const std::vector<std::string>& actions, int seconds) {
    Json script = Json::object();
    for (const std::string& action : actions) {
      Json result = Json::object();
      if (action == "StartTransaction") {
        result = {{"transactionId", "${transaction_id}"}, {"idTagInfo", {{"status", "Accepted"}}}};
      } else if (action == "StopTransaction") {
        result = {{"idTagInfo", {{"status", "Accepted"}}}};
      }
      script[action] = {{"result", result}, {"delay_s", seconds}};
    }
    const std::string path = (_central_dir / "script.json").string();
    write_file(path, dcf::toolbox::dump_json(script));
    control({"script", path});
  }

  // Once the queue has drained and no transaction is open: the run as the checker sees it.
  RunEnd end() {
    RunEnd run;
    run.refused_nothing = !_refused;
    const bool settled = until([&] {
      return redis(persistent(), {"HLEN", "OCPP:outbound_queue"}) == ":0\r\n" &&
             no_open_transaction();
    });
    EXPECT_TRUE(settled) << _station->output();
    run.record = _station->central_system_record();
    run.cut = _cut;
    run.kills = _kills;
    read_store(persistent(), run);
    return run;
  }

 private:
  dcf::testing::TempDir _central_dir{"station-faults-csms"};
  dcf::testing::DeviceSimulator _devices{{"comm_module", "mfrc522"}};
  std::unique_ptr<Station> _station;
  std::vector<CutTransaction> _cut;
  std::vector<Kill> _kills;
  Start _start;

 public:
  // CLOCK_MONOTONIC s (the record's clock) of the latest restart.
  double restarted_at = 0;

 private:
  bool _refused = false;  // whether the central system refused openings in this run
};

// What the central system's check of the record finds against the payload schemas and the
// standard's rules (transaction messages cut by a close sent again first, meter values naming
// their transaction, ...), one line a failure.
std::string standard_failures(const std::vector<Json>& record) {
  std::string failures;
  for (const auto& failure : dcf::sim::central_system::check_record(record, DCF_OCPP_SCHEMA_ROOT)) {
    failures += dcf::sim::central_system::describe(failure) + "\n";
  }
  return failures;
}

// The station's calls and the answers to them after `since` (CLOCK_MONOTONIC s): each with its
// time, direction, action (calls only) and whether it is an answer of the central system.
struct Frame {
  double t;
  std::string event;
  Json frame;
};
std::vector<Frame> frames_after(const std::vector<Json>& record, double since) {
  std::vector<Frame> found;
  for (const Json& event : record) {
    if (event.value("t", 0.0) <= since || !event.contains("text")) {
      continue;
    }
    if (auto frame = dcf::toolbox::try_parse_json(event["text"].get<std::string>())) {
      found.push_back({event["t"].get<double>(), event["event"].get<std::string>(), *frame});
    }
  }
  return found;
}

// Waits for `condition` or stops the case with the station's output.
#define WAIT(s, condition) \
  ASSERT_TRUE((s).until([&] { return condition; })) << #condition << "\n" << (s).station().output()

// One case: how its charges start, and what it does to the station and the central system
// between the first plug-in and the end, where the checker judges the run.
struct Case {
  const char* name;
  FaultStation::Start start;
  std::function<void(FaultStation&)> run;
};

// A charge started online (or offline: the central system away from before the plug-in) killed
// during energy transfer, restarted with the central system reachable or not.
void killed_during_transfer(FaultStation& s, bool offline_start, bool reachable) {
  if (offline_start) {
    s.go_offline();
  }
  ASSERT_TRUE(s.start_charge());
  if (offline_start) {
    WAIT(s, s.charging() && s.queued("MeterValues"));
    ASSERT_FALSE(s.has_id());
  } else {
    WAIT(s, s.charging() && s.has_id() && !s.received("MeterValues").empty());
  }
  ASSERT_TRUE(s.kill_and_restart(reachable)) << s.station().output();
  ASSERT_EQ(s.cut().size(), 1u);
  if (!reachable) {
    // Closed while the central system is still away, before the car's leaving can take it.
    WAIT(s, s.no_open_transaction() && s.queued("StopTransaction"));
    s.go_online();
  }
  WAIT(s, s.received_stop("PowerLoss"));
  // A charge after the restart goes as any other.
  ASSERT_TRUE(s.start_charge());
  WAIT(s, s.received("StopTransaction").size() >= 2);
}

void killed_while_the_stop_is_sent(FaultStation& s, bool reachable) {
  s.delay_answers({"StopTransaction"}, 5);
  ASSERT_TRUE(s.start_charge());
  WAIT(s, !s.received("StopTransaction").empty());
  ASSERT_TRUE(s.kill_and_restart(reachable)) << s.station().output();
  s.delay_answers({}, 0);
  if (!reachable) {
    s.go_online();
  }
  WAIT(s, s.received("StopTransaction").size() >= 2 && !s.queued("StopTransaction"));
}

const std::vector<Case>& cases() {
  using Start = FaultStation::Start;
  static const std::vector<Case> table = {
      {"KilledDuringTransferOnlineRestartedOnline", Start::free_mode,
       [](FaultStation& s) { killed_during_transfer(s, false, true); }},
      {"KilledDuringRemoteChargeRestartedOffline", Start::remote,
       [](FaultStation& s) { killed_during_transfer(s, false, false); }},
      {"KilledAfterAnOfflineStartRestartedOffline", Start::free_mode,
       [](FaultStation& s) { killed_during_transfer(s, true, false); }},
      {"KilledAfterAnOfflineStartRestartedOnline", Start::free_mode,
       [](FaultStation& s) { killed_during_transfer(s, true, true); }},
      {"KilledWhileTheStopIsSentRestartedOnline", Start::free_mode,
       [](FaultStation& s) { killed_while_the_stop_is_sent(s, true); }},
      {"KilledWhileTheStopIsSentRestartedOffline", Start::remote,
       [](FaultStation& s) { killed_while_the_stop_is_sent(s, false); }},
      {"DroppedAfterTheStartIsQueuedBeforeItIsSent", Start::free_mode,
       [](FaultStation& s) {
         s.go_offline();
         ASSERT_TRUE(s.start_charge());
         WAIT(s, s.charging() && s.queued("StartTransaction"));
         s.go_online();
         WAIT(s, !s.received("StopTransaction").empty());
       }},
      {"DroppedAfterTheStartIsSentBeforeItsAnswer", Start::remote,
       [](FaultStation& s) {
         s.delay_answers({"StartTransaction"}, 3);
         ASSERT_TRUE(s.start_charge());
         WAIT(s, !s.received("StartTransaction").empty());
         s.control({"drop"});
         s.delay_answers({}, 0);
         WAIT(s, !s.received("StopTransaction").empty());
       }},
      {"DroppedWhileMeterValuesAreQueued", Start::free_mode,
       [](FaultStation& s) {
         ASSERT_TRUE(s.start_charge());
         WAIT(s, s.charging() && s.has_id());
         s.go_offline();
         WAIT(s, s.queued("MeterValues"));
         s.go_online();
         WAIT(s, !s.received("StopTransaction").empty());
       }},
      {"ClosedOnTheStartBeforeAnswering", Start::free_mode,
       [](FaultStation& s) {
         s.control({"close-on", "StartTransaction"});
         ASSERT_TRUE(s.start_charge());
         WAIT(s, !s.received("StartTransaction").empty());
         // Sent again on the next connection, well before a response time-out (30 s) could
         // have passed.
         ASSERT_TRUE(s.until([&] { return s.received("StartTransaction").size() >= 2; }, 20s))
             << s.station().output();
         WAIT(s, !s.received("StopTransaction").empty());
       }},
      {"ClosedOnTheStopAndMeterValuesBeforeAnswering", Start::remote,
       [](FaultStation& s) {
         s.control({"close-on", "MeterValues"});
         ASSERT_TRUE(s.start_charge());
         WAIT(s, s.charging() && s.has_id());
         s.control({"close-on", "StopTransaction"});
         WAIT(s, s.received("StopTransaction").size() >= 2);
       }},
      {"OpeningsIgnoredDuringACharge", Start::free_mode,
       [](FaultStation& s) {
         ASSERT_TRUE(s.start_charge());
         WAIT(s, s.charging() && s.has_id());
         s.control({"ignore", "20"});
         s.control({"drop"});
         WAIT(s, !s.received("StopTransaction").empty());
       }},
      {"AnswersLate", Start::remote,
       [](FaultStation& s) {
         s.delay_answers({"StartTransaction", "MeterValues", "StopTransaction"}, 4);
         ASSERT_TRUE(s.start_charge());
         WAIT(s, !s.received("StopTransaction").empty());
       }},
      {"PersistentServerRestartedDuringACharge", Start::free_mode,
       [](FaultStation& s) {
         ASSERT_TRUE(s.start_charge());
         WAIT(s, s.charging() && s.has_id());
         ASSERT_TRUE(s.station().restart_persistent_server());
         // The queue and the transactions cache come back from the append-only file.
         EXPECT_TRUE(s.has_id());
         WAIT(s, !s.received("StopTransaction").empty());
       }},
  };
  return table;
}

void PrintTo(const Case& row, std::ostream* out) {
  *out << row.name;
}

class StationOcppFaults : public ::testing::TestWithParam<Case> {};

TEST_P(StationOcppFaults, NothingLostNothingDoubled) {
  FaultStation s(GetParam().start);
  ASSERT_EQ(s.station().error(), "");
  ASSERT_TRUE(s.idle()) << s.station().output();
  WAIT(s, !s.received("StatusNotification").empty());
  GetParam().run(s);
  if (HasFatalFailure()) {
    return;
  }
  const RunEnd run = s.end();
  std::cout << GetParam().name << ": " << summary(run) << "\n";
  EXPECT_EQ(describe(check(run)), "") << s.station().output();
  EXPECT_EQ(standard_failures(run.record), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, StationOcppFaults, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StationOcppFaultsOrder, UnreachableForTheWholeChargeDeliversEveryCallInOrderOnceBack) {
  FaultStation s;
  ASSERT_EQ(s.station().error(), "");
  ASSERT_TRUE(s.idle()) << s.station().output();
  WAIT(s, !s.received("StatusNotification").empty());
  s.go_offline();
  ASSERT_TRUE(s.start_charge());
  WAIT(s, s.charging());
  WAIT(s, s.no_open_transaction() && s.queued("StopTransaction"));
  s.go_online();
  WAIT(s, !s.received("StopTransaction").empty());
  const RunEnd run = s.end();
  EXPECT_EQ(describe(check(run)), "") << s.station().output();
  // Each of the meter values queued offline names the transaction its start got.
  EXPECT_EQ(standard_failures(run.record), "");
  // The start, then the meter values queued meanwhile, then the stop: nothing of the charge
  // went before the start.
  std::vector<std::string> order;
  for (const Json& event : s.station().central_system_record()) {
    if (event["event"] != "in") {
      continue;
    }
    const Json frame = dcf::toolbox::parse_json(event["text"].get<std::string>());
    if (frame.at(0) == 2 && (frame.at(2) == "StartTransaction" ||
                             frame.at(2) == "StopTransaction" || frame.at(2) == "MeterValues")) {
      order.push_back(frame.at(2).get<std::string>());
    }
  }
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order.front(), "StartTransaction");
  EXPECT_EQ(order.back(), "StopTransaction");
  EXPECT_EQ(std::count(order.begin(), order.end(), "MeterValues"), order.size() - 2);
}

// Many charges back to back with drops, outages and kills at random moments, for a run by hand
// (bench/ocpp_faults_run.sh): DCF_OCPP_LONG_RUN_CHARGES charges from the seed
// DCF_OCPP_LONG_RUN_SEED (the time when unset); the seed is printed first so that a failure can
// be replayed. Skipped without a number of charges.
TEST(StationOcppLongRun, RandomDropsOutagesAndKills) {
  const char* charges_text = std::getenv("DCF_OCPP_LONG_RUN_CHARGES");
  if (charges_text == nullptr) {
    GTEST_SKIP() << "DCF_OCPP_LONG_RUN_CHARGES not set";
  }
  const int charges = std::stoi(charges_text);
  const char* seed_text = std::getenv("DCF_OCPP_LONG_RUN_SEED");
  const auto seed = seed_text != nullptr ? std::stoull(seed_text)
                                         : static_cast<unsigned long long>(std::time(nullptr));
  std::cout << "seed " << seed << std::endl;
  std::mt19937_64 random(seed);
  const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  // A moment of the charge: the test's input, not a wait for an outcome.
  const auto moment = [&](int most_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % most_ms));
  };

  FaultStation s(FaultStation::Start::remote);
  ASSERT_EQ(s.station().error(), "");
  ASSERT_TRUE(s.idle()) << s.station().output();
  WAIT(s, !s.received("StatusNotification").empty());
  int drops = 0;
  int kills = 0;
  int outages = 0;
  bool offline = false;
  const auto started = std::chrono::steady_clock::now();
  for (int charge = 0; charge < charges; ++charge) {
    // An outage spans one or more charges.
    if (!offline && chance(15)) {
      s.go_offline();
      offline = true;
      ++outages;
    } else if (offline && chance(50)) {
      // The backlog: from the reconnection to the last of the calls queued meanwhile.
      const std::string length = redis(s.persistent(), {"HLEN", "OCPP:outbound_queue"});
      const int backlog = length.size() > 3 ? std::stoi(length.substr(1)) : 0;
      const double back_at = monotonic_now();
      s.go_online();
      offline = false;
      WAIT(s, redis(s.persistent(), {"HLEN", "OCPP:outbound_queue"}) == ":0\r\n");
      double opened = 0;
      double last = 0;
      int calls = 0;
      for (const Frame& seen : frames_after(s.station().central_system_record(), back_at)) {
        if (seen.event == "in" && seen.frame.at(0) == 2 && seen.frame.at(2) != "BootNotification" &&
            opened > 0 && calls < backlog) {
          last = seen.t;
          ++calls;
        }
        if (seen.event == "out" && opened == 0) {
          opened = seen.t;  // the answer to the BootNotification: the link is back
        }
      }
      if (backlog > 0 && calls == backlog) {
        std::cout << "backlog of " << backlog << " calls sent in " << last - opened
                  << " s: " << (last - opened) / backlog << " s a call, ratio to 0.5 s "
                  << (last - opened) / backlog / 0.5 << std::endl;
      }
    }
    // Remote starts while the central system is reachable, free mode while it is not. The next
    // driver comes once the connector shows Available: a car plugged in sooner than the
    // station's MinimumStatusDuration after the last one left finds it still Finishing.
    s.starts_by(offline ? FaultStation::Start::free_mode : FaultStation::Start::remote);
    if (!offline) {
      WAIT(s, s.last_status() == "Available");
    }
    ASSERT_TRUE(s.start_charge()) << s.station().output();
    WAIT(s, s.charging());
    if (!offline && chance(75)) {
      moment(12000);
      try {
        s.control({"drop"});
        ++drops;
      } catch (const std::runtime_error&) {
        // the station was between connections
      }
    }
    if (chance(20)) {
      moment(14000);
      const std::size_t cut_before = s.cut().size();
      const std::size_t power_loss_before = s.power_loss_stops();
      ASSERT_TRUE(s.kill_and_restart(!offline)) << s.station().output();
      ++kills;
      // A kill after the charge's stop was queued cuts nothing: no PowerLoss to wait for.
      if (!offline && s.cut().size() > cut_before) {
        // From the restart: to the PowerLoss StopTransaction, against the registration.
        WAIT(s, s.power_loss_stops() > power_loss_before);
        double registered = 0;
        double closed = 0;
        for (const Frame& seen :
             frames_after(s.station().central_system_record(), s.restarted_at)) {
          if (seen.event == "in" && seen.frame.at(0) == 2 &&
              seen.frame.at(2) == "BootNotification" && registered == 0) {
            registered = seen.t;
          }
          if (seen.event == "in" && seen.frame.at(0) == 2 &&
              seen.frame.at(2) == "StopTransaction" &&
              seen.frame.at(3).value("reason", "") == "PowerLoss" && closed == 0) {
            closed = seen.t;
          }
        }
        if (registered > 0 && closed > 0) {
          std::cout << "restart to PowerLoss stop " << closed - s.restarted_at
                    << " s, to registration " << registered - s.restarted_at << " s, ratio "
                    << (closed - s.restarted_at) / (registered - s.restarted_at) << std::endl;
        }
      }
    }
    WAIT(s, s.car_done() && s.no_open_transaction());
    std::cout << "charge " << charge + 1 << ": " << drops << " drops, " << kills << " kills, "
              << outages << " outages" << std::endl;
  }
  s.go_online();
  const RunEnd run = s.end();
  const double minutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60;
  std::cout << "seed " << seed << ": " << charges << " charges, " << drops << " drops, " << kills
            << " kills, " << outages << " outages in " << minutes << " min; " << summary(run)
            << std::endl;
  EXPECT_EQ(describe(check(run)), "");
}

}  // namespace
