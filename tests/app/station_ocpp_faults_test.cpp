// Charges through the whole program while the central system goes away and the station is
// killed: each case runs short free-mode charges of the simulated car through one fault and
// then lets the run checker judge the central system's record and the station's store. Nothing
// here measures time; every wait is a condition with a patience.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/car_station.hpp"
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
  FaultStation() {
    StationSetup setup;
    setup.static_cfg =
        dcf::testing::read_file(std::string(DCF_SOURCE_DIR) + "/resources/config_static.cfg");
    setup.sim_dir = _devices.dir();
    setup.stored = {{"cfg:BASIC.ocpp", "1"}, {"cfg:RFID.antenna_gain", "4"}};
    const std::string url = "ws://127.0.0.1:" + std::to_string(CENTRAL_SYSTEM_PORT) + "/";
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"URL", url},
                                                          {"ID", "CP_1"},
                                                          {"OcppFreeMode", "true"},
                                                          {"OcppFreeModeConnector1", FREE_TAG},
                                                          {"MeterValueSampleInterval", "5"}}) {
      setup.stored_fields.push_back({"OCPP:keys", key, value});
    }
    setup.central_system = StationCentralSystem{_central_dir.path().string()};
    _station = std::make_unique<Station>(setup);
  }

  Station& station() { return *_station; }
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

  // The payloads of the calls `action` received so far (copies included), and how many of
  // them were answered.
  std::vector<Json> received(const std::string& action) const {
    std::vector<Json> payloads;
    for (const Json& event : _station->central_system_record()) {
      if (event["event"] == "in") {
        const auto frame = dcf::toolbox::try_parse_json(event["text"].get<std::string>());
        if (frame && frame->is_array() && frame->size() == 4 && frame->at(0) == 2 &&
            frame->at(2) == action) {
          payloads.push_back(frame->at(3));
        }
      }
    }
    return payloads;
  }
  bool received_stop(const std::string& reason) const {
    for (const Json& stop : received("StopTransaction")) {
      if (stop.value("reason", "") == reason) {
        return true;
      }
    }
    return false;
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
    if (!_station->kill_program()) {
      return false;
    }
    for (CutTransaction& cut : cached_transactions(persistent())) {
      _cut.push_back(std::move(cut));
    }
    return true;
  }

  std::string control(const std::vector<std::string>& args) const {
    return _station->central_system_control(args);
  }
  // The central system answers StartTransaction only after `seconds`, or at once again (0).
  void delay_start_answers(int seconds) {
    const std::string path = (_central_dir / "script.json").string();
    write_file(path, seconds == 0
                         ? "{}"
                         : R"({"StartTransaction": {"result": {"transactionId": "${transaction_id}",
                                 "idTagInfo": {"status": "Accepted"}}, "delay_s": )" +
                               std::to_string(seconds) + "}}");
    control({"script", path});
  }

  // Once the queue has drained and no transaction is open: the run as the checker sees it.
  RunEnd end(bool refused_nothing) {
    RunEnd run;
    run.refused_nothing = refused_nothing;
    const bool settled = until([&] {
      return redis(persistent(), {"HLEN", "OCPP:outbound_queue"}) == ":0\r\n" &&
             no_open_transaction();
    });
    EXPECT_TRUE(settled) << _station->output();
    run.record = _station->central_system_record();
    run.cut = _cut;
    read_store(persistent(), run);
    return run;
  }

 private:
  dcf::testing::TempDir _central_dir{"station-faults-csms"};
  dcf::testing::DeviceSimulator _devices{{"comm_module", "mfrc522"}};
  std::unique_ptr<Station> _station;
  std::vector<CutTransaction> _cut;
};

// The station up, registered and idle.
#define ASSERT_READY(s)                                                               \
  ASSERT_EQ((s).station().error(), "");                                               \
  ASSERT_TRUE((s).idle()) << (s).station().output();                                  \
  ASSERT_TRUE((s).until([&] { return !(s).received("StatusNotification").empty(); })) \
      << (s).station().output()

#define EXPECT_RULES_KEPT(s, refused_nothing)                      \
  do {                                                             \
    const RunEnd run = (s).end(refused_nothing);                   \
    EXPECT_EQ(describe(check(run)), "") << (s).station().output(); \
  } while (false)

TEST(StationOcppFaults, KilledDuringEnergyTransferOnlineClosesWithPowerLossAfterTheRestart) {
  FaultStation s;
  ASSERT_READY(s);
  s.plug();
  ASSERT_TRUE(s.until([&] { return s.charging() && s.has_id(); })) << s.station().output();
  ASSERT_TRUE(s.until([&] { return !s.received("MeterValues").empty(); }));
  ASSERT_TRUE(s.kill());
  ASSERT_EQ(s.cut().size(), 1u);
  ASSERT_TRUE(s.station().start_again());
  ASSERT_TRUE(s.idle()) << s.station().output();
  ASSERT_TRUE(s.until([&] { return s.received_stop("PowerLoss"); })) << s.station().output();
  // A charge after the restart goes as any other.
  s.plug();
  ASSERT_TRUE(s.until([&] { return s.received("StopTransaction").size() >= 2; }))
      << s.station().output();
  EXPECT_RULES_KEPT(s, true);
}

TEST(StationOcppFaults, KilledAfterAnOfflineStartSendsTheStartAndItsStopOnceBack) {
  FaultStation s;
  ASSERT_READY(s);
  s.control({"refuse", "503"});
  s.control({"drop"});
  s.plug();
  ASSERT_TRUE(s.until([&] { return s.charging() && s.queued("MeterValues"); }))
      << s.station().output();
  ASSERT_FALSE(s.has_id());
  ASSERT_TRUE(s.kill());
  ASSERT_EQ(s.cut().size(), 1u);
  // Restarted while the central system still refuses: the cut transaction is closed offline.
  ASSERT_TRUE(s.station().start_again());
  ASSERT_TRUE(s.idle()) << s.station().output();
  ASSERT_TRUE(s.until([&] { return s.no_open_transaction() && s.queued("StopTransaction"); }))
      << s.station().output();
  s.control({"refuse", "0"});
  ASSERT_TRUE(s.until([&] { return s.received_stop("PowerLoss"); })) << s.station().output();
  EXPECT_RULES_KEPT(s, false);
}

TEST(StationOcppFaults, UnreachableForTheWholeChargeDeliversEveryCallInOrderOnceBack) {
  FaultStation s;
  ASSERT_READY(s);
  s.control({"refuse", "503"});
  s.control({"drop"});
  s.plug();
  ASSERT_TRUE(s.until([&] { return s.charging(); })) << s.station().output();
  ASSERT_TRUE(s.until([&] { return s.no_open_transaction() && s.queued("StopTransaction"); }))
      << s.station().output();
  const std::size_t meter_values = s.received("MeterValues").size();
  s.control({"refuse", "0"});
  ASSERT_TRUE(s.until([&] { return !s.received("StopTransaction").empty(); }))
      << s.station().output();
  EXPECT_RULES_KEPT(s, false);
  // The start, then the meter values queued meanwhile, then the stop.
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
  ASSERT_GT(order.size(), meter_values + 2);
  EXPECT_EQ(order[meter_values], "StartTransaction");
  EXPECT_EQ(order.back(), "StopTransaction");
}

TEST(StationOcppFaults, DroppedBetweenTheStartAndItsAnswerResendsTheStartOnce) {
  FaultStation s;
  ASSERT_READY(s);
  s.delay_start_answers(3);
  s.plug();
  ASSERT_TRUE(s.until([&] { return !s.received("StartTransaction").empty(); }))
      << s.station().output();
  s.control({"drop"});
  s.delay_start_answers(0);
  ASSERT_TRUE(s.until([&] { return !s.received("StopTransaction").empty(); }))
      << s.station().output();
  EXPECT_RULES_KEPT(s, true);
}

TEST(StationOcppFaults, PersistentServerRestartedDuringAChargeKeepsQueueAndTransaction) {
  FaultStation s;
  ASSERT_READY(s);
  s.plug();
  ASSERT_TRUE(s.until([&] { return s.charging() && s.has_id(); })) << s.station().output();
  ASSERT_TRUE(s.station().restart_persistent_server());
  EXPECT_TRUE(s.has_id());
  ASSERT_TRUE(s.until([&] { return !s.received("StopTransaction").empty(); }))
      << s.station().output();
  EXPECT_RULES_KEPT(s, true);
}

}  // namespace
