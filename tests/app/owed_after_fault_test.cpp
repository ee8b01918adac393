// What the station owes after a fault reaches its peers, through the whole station as scripts/run
// starts it (OCPP on against the scripted central system). Judged by the outside witnesses only:
// the board model's set-points, the car's own count and frames, the central system's record, the
// saved records and the cloud's queue of end messages.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iomanip>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/car_station.hpp"
#include "tests/app/central_system_record.hpp"
#include "tests/app/charge_witnesses.hpp"
#include "tests/app/ocpp_record_checker.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/app/store_faults.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/json.hpp"

// A namespace of its own: the unity build puts this file beside other tests of the folder.
namespace dcf::testing::owed_after_fault {
namespace {

using dcf::toolbox::Json;
using dcf::toolbox::parse_json;
using namespace dcf::testing::station;
using namespace dcf::testing::ocpp_check;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only a guard against a hung station.
constexpr auto PATIENCE = 120s;
// The station's stop bound.
constexpr double STOP_WITHIN_S = 2.0;
// The bill against the car's own count: within this share, and at least 1 Wh.
constexpr double BILLED_SHARE = 0.005;
constexpr double BILLED_WH = 1.0;
// A meter reading of OCPP is whole Wh: the bill (meterStop - meterStart) lies within this of the
// energy the saved record holds.
constexpr double WHOLE_WH = 1.0;
// How long after the car's last DC parameters, or after its stop request, the station may still
// have a current set-point other than 0.
constexpr double DEMAND_GRACE_S = 1.0;
// A StopTransaction's time stamp (whole seconds) against the end of the energy at the board.
constexpr double STOP_STAMP_WITHIN_S = 2.0;
constexpr const char* PERSISTENT_FOLDER = "/var/run/redis/persistent";

// The car's frames to the station, as the device simulator traces them.
constexpr const char* CAR_DC_PARAMETERS = "< 27 85";
constexpr const char* CAR_PRE_CHARGE = "< 27 88";
constexpr const char* CAR_STOP_REQUEST = "< 27 8a";
constexpr const char* CAR_SUMMARY = "car {";

// A car without a card (the connector charges in free mode) that asks `amperes` and ends its
// charge itself `charge_s` into energy transfer.
std::string car_scenario(double amperes, double charge_s) {
  Json car = parse_json(R"({
      "protocol": "ISO", "evcc_id": "0a0b0c0d0e0f", "session_id": "0102030405060708",
      "battery": {"capacity_wh": 2000, "voltage": 400, "initial_soc": 20, "target_soc": 90},
      "limits": {"max_voltage": 450, "max_current": 125, "max_power": 50000},
      "energy_transfer_mode": 2, "plug_in_s": 1, "unplug_s": 1})");
  car["current_demand"] = amperes;
  car["stop"] = {{"at", "duration"}, {"seconds", charge_s}};
  return dcf::toolbox::dump_json(car);
}

// The OCPP keys of a station whose connectors charge in free mode, each with its own tag.
std::vector<StoredField> free_mode_keys() {
  return {{"OCPP:keys", "URL", "ws://127.0.0.1:" + std::to_string(CENTRAL_SYSTEM_PORT) + "/"},
          {"OCPP:keys", "ID", "CP_1"},
          {"OCPP:keys", "OcppFreeMode", "true"},
          {"OCPP:keys", "OcppFreeModeConnector1", "FREE1"},
          {"OCPP:keys", "OcppFreeModeConnector2", "FREE2"}};
}

// CLOCK_MONOTONIC s of a UTC "YYYY-MM-DDTHH:MM:SSZ", by the wall clock's offset now.
double monotonic_of(const std::string& utc) {
  std::tm parts{};
  std::istringstream in(utc);
  in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%SZ");
  const double wall = static_cast<double>(::timegm(&parts));
  const double wall_now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return wall - (wall_now - monotonic_now());
}

enum class Fault {
  store_full,          // the persistent server's disk full: it refuses every write
  store_at_maxmemory,  // the persistent server at its memory limit: "OOM command not allowed"
  volatile_stall,      // the volatile server stalled
};

enum class Then {
  nothing,
  station_stopped,          // SIGTERM of the station while something is owed
  charging_process_killed,  // kill -9 of the charging process while something is owed
};

struct Row {
  const char* name;
  Fault fault;
  Then then;
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"StoreFull", Fault::store_full, Then::nothing},
      {"StoreFullStationStopped", Fault::store_full, Then::station_stopped},
      {"StoreFullChargingProcessKilled", Fault::store_full, Then::charging_process_killed},
      {"StoreAtMaxmemory", Fault::store_at_maxmemory, Then::nothing},
      {"StoreAtMaxmemoryStationStopped", Fault::store_at_maxmemory, Then::station_stopped},
      {"StoreAtMaxmemoryChargingProcessKilled", Fault::store_at_maxmemory,
       Then::charging_process_killed},
      {"VolatileStall", Fault::volatile_stall, Then::nothing},
      {"VolatileStallStationStopped", Fault::volatile_stall, Then::station_stopped},
      {"VolatileStallChargingProcessKilled", Fault::volatile_stall, Then::charging_process_killed},
  };
  return table;
}

// A fault at the car's own end of a charge, then the next charge on the same connector. One
// connector, OCPP on in free mode, the board model on the real power-stage link.
class FaultThenNextCharge : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    CarStation::Options options;
    options.board = true;
    options.stored = {{"cfg:BASIC.ocpp", "1"}};
    options.stored_fields = free_mode_keys();
    options.central_system = StationCentralSystem{central_dir.path().string()};
    options.persistent_folder_bytes = 16 << 20;
    car = std::make_unique<CarStation>(options);
    ASSERT_EQ(car->error(), "");
    ASSERT_TRUE(until([&] { return !statuses_reported(record(), 1).empty(); }))
        << station().output();
  }

  void TearDown() override {
    if (stalled) {
      dcf::testing::signal_process(station().volatile_server_pid(), SIGCONT);
    }
  }

  Station& station() { return car->program(); }
  std::string persistent() { return station().inside(PERSISTENT_SOCK); }
  std::vector<Json> record() { return station().central_system_record(); }
  bool until(const std::function<bool()>& done, std::chrono::seconds patience = PATIENCE) {
    return car->until(done, patience);
  }
  std::string car_state() {
    return car->devices().control({"model", car->car_module(), "car", "state"});
  }

  // The car in current demand, its transaction started; the store is not asked, so that this
  // also holds while a server stalls.
  bool transferring(std::size_t transactions) {
    return car_state().find("phase current_demand") != std::string::npos &&
           transaction_events(record(), "started").size() >= transactions &&
           !car->traced(CAR_DC_PARAMETERS).empty();
  }

  // The car has ended `sessions` sessions since it was loaded and is off the cable.
  bool car_done(std::size_t sessions) {
    return car->summaries().size() >= sessions &&
           car_state().find("plugged 0") != std::string::npos;
  }

  // The charging process has kept what a store did not take at the charge's end.
  bool owed(std::size_t from) {
    return station().output().find("Kept until the store takes it", from) != std::string::npos;
  }

  void make_fault(FullFolder& folder) {
    const std::string probe_reply = [&] {
      switch (GetParam().fault) {
        case Fault::store_full:
          EXPECT_TRUE(folder.fill());
          // A snapshot that finds no room makes the server refuse every write.
          redis(persistent(), {"CONFIG", "SET", "save", "1 1"});
          redis(persistent(), {"BGSAVE"});
          return std::string("-MISCONF");
        case Fault::store_at_maxmemory:
          redis(persistent(), {"CONFIG", "SET", "maxmemory-policy", "noeviction"});
          redis(persistent(), {"CONFIG", "SET", "maxmemory", "1"});
          return std::string("-OOM");
        case Fault::volatile_stall:
          EXPECT_EQ(dcf::testing::signal_process(station().volatile_server_pid(), SIGSTOP), 0);
          stalled = true;
          return std::string();
      }
      return std::string();
    }();
    if (!probe_reply.empty()) {
      ASSERT_TRUE(until([&] {
        return redis(persistent(), {"SET", "write-probe", "1"}).rfind(probe_reply, 0) == 0;
      })) << redis(persistent(), {"SET", "write-probe", "1"});
    }
  }

  void mend_fault(FullFolder& folder) {
    if (GetParam().then == Then::station_stopped && stalled) {
      // The stalled server's run is over too, as after the board's reboot.
      dcf::testing::signal_process(station().volatile_server_pid(), SIGCONT);
      stalled = false;
      redis(station().inside(VOLATILE_SOCK), {"FLUSHALL"});
      return;
    }
    switch (GetParam().fault) {
      case Fault::store_full:
        folder.empty();
        redis(persistent(), {"BGSAVE"});
        ASSERT_TRUE(until([&] {
          return redis(persistent(), {"SET", "write-probe", "1"}).rfind("+OK", 0) == 0;
        }));
        break;
      case Fault::store_at_maxmemory:
        redis(persistent(), {"CONFIG", "SET", "maxmemory", "0"});
        break;
      case Fault::volatile_stall:
        dcf::testing::signal_process(station().volatile_server_pid(), SIGCONT);
        stalled = false;
        break;
    }
  }

  // What the row does while something is owed, the fault still on.
  void then_act() {
    switch (GetParam().then) {
      case Then::nothing:
        return;
      case Then::station_stopped: {
        const auto sent = Clock::now();
        ASSERT_EQ(dcf::testing::signal_process(station().pid(), SIGTERM), 0);
        // Every process gone within the stop bound, the fault still on.
        while (station().read_some()) {
          ASSERT_LT(Clock::now() - sent, std::chrono::seconds(30)) << station().output();
        }
        EXPECT_LE(std::chrono::duration<double>(Clock::now() - sent).count(), STOP_WITHIN_S)
            << station().output();
        ASSERT_EQ(station().wait(), 0) << station().output();
        // Then a start from scratch, as after the board's reboot: nothing of the run is left in
        // the volatile server.
        if (!stalled) {
          redis(station().inside(VOLATILE_SOCK), {"FLUSHALL"});
        }
        return;
      }
      case Then::charging_process_killed: {
        const pid_t evse = pid_of_line(station().output(), "Evse-0", "Running Evse process");
        ASSERT_GT(evse, 0) << station().output();
        ASSERT_EQ(dcf::testing::signal_process(evse, SIGKILL), 0);
        return;
      }
    }
  }

  // After the mend: the station started again, or the new charging process idle.
  void after_the_mend(std::size_t from) {
    if (GetParam().then == Then::nothing) {
      return;
    }
    if (GetParam().then == Then::station_stopped) {
      outputs += station().output();
      ASSERT_TRUE(station().start_again());
      from = 0;
    }
    ASSERT_TRUE(until([&] {
      return station().output().find("Switching to state TIdle", from) != std::string::npos;
    })) << station().output();
  }

  // The saved record of the session, by field.
  Json saved(const std::string& session) {
    const std::vector<std::string> fields =
        array_texts(redis(persistent(), {"HGETALL", "charge-0:" + session}));
    Json found = Json::object();
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
      found[fields[i]] = fields[i + 1];
    }
    return found;
  }

  // The end-of-charge messages of the session queued for the cloud.
  std::size_t end_messages(const std::string& session) {
    return station::end_messages(persistent(), session);
  }

  // A current set-point other than 0 only while the car asks for current: its DC parameters
  // shortly before, in a session whose stop it has not asked yet (or only just).
  void expect_current_only_on_demand() {
    const std::vector<double> asks = car->traced(CAR_DC_PARAMETERS);
    const std::vector<double> starts = car->traced(CAR_PRE_CHARGE);
    const std::vector<double> stops = car->traced(CAR_STOP_REQUEST);
    const auto last_before = [](const std::vector<double>& stamps, double t) {
      std::optional<double> found;
      for (const double stamp : stamps) {
        if (stamp <= t) {
          found = stamp;
        }
      }
      return found;
    };
    for (const CarStation::BoardWrite& write : car->board_writes()) {
      if (write.reg != "current_set" || write.value == 0) {
        continue;
      }
      const std::optional<double> ask = last_before(asks, write.stamp);
      const std::optional<double> start = last_before(starts, write.stamp);
      const std::optional<double> stop = last_before(stops, write.stamp - DEMAND_GRACE_S);
      EXPECT_TRUE(ask && write.stamp - *ask <= DEMAND_GRACE_S && start && (!stop || *stop < *start))
          << "current_set " << write.value << " at " << write.stamp << "\n"
          << car->devices().control({"model", "stm32", "writes"});
    }
  }

  // The stamp of the end of the energy of the session that ended at `ended`: the first current
  // set-point 0 after the session's last other one.
  std::optional<double> energy_end(double ended) {
    std::optional<double> last_current;
    std::optional<double> zero;
    for (const CarStation::BoardWrite& write : car->board_writes()) {
      if (write.reg != "current_set" || write.stamp > ended + DEMAND_GRACE_S) {
        continue;
      }
      if (write.value != 0) {
        last_current = write.stamp;
        zero.reset();
      } else if (last_current && !zero) {
        zero = write.stamp;
      }
    }
    return zero;
  }

  // The n-th charge (from 0) against the witnesses: one start and one stop at the central
  // system, the stop stamped at the end of the energy, billed as the car counted and as saved,
  // one end message.
  void expect_charge_right(std::size_t n, const Json& summary, double ended) {
    const std::string session = summary["session_id"].get<std::string>();
    const std::vector<Json> starts = transaction_events(record(), "started");
    ASSERT_GT(starts.size(), n);
    const Json* stopped = nullptr;
    const std::vector<Json> stops = transaction_events(record(), "stopped");
    for (const Json& stop : stops) {
      if (stop["id"] == starts[n]["id"]) {
        stopped = &stop;
      }
    }
    ASSERT_NE(stopped, nullptr) << session << "\n" << outputs << station().output();
    EXPECT_EQ((*stopped)["starts"], 1) << stopped->dump();
    EXPECT_EQ((*stopped)["stops"], 1) << stopped->dump();
    const std::optional<double> end = energy_end(ended);
    ASSERT_TRUE(end.has_value()) << car->devices().control({"model", "stm32", "writes"});
    EXPECT_NEAR(monotonic_of((*stopped)["stop_time"].get<std::string>()), *end, STOP_STAMP_WITHIN_S)
        << stopped->dump();
    const double billed =
        (*stopped)["meter_stop"].get<double>() - (*stopped)["meter_start"].get<double>();
    const Json fields = saved(session);
    ASSERT_TRUE(fields.contains("energy")) << "charge-0:" << session;
    const double energy = std::stod(fields["energy"].get<std::string>());
    const double counted = summary["energy_wh"].get<double>();
    EXPECT_NEAR(energy, counted, std::max(BILLED_SHARE * counted, BILLED_WH))
        << "saved " << fields.dump() << ", the car's " << summary.dump();
    EXPECT_NEAR(billed, energy, WHOLE_WH) << stopped->dump() << "\nsaved " << fields.dump();
    EXPECT_EQ(end_messages(session), 1u) << session;
  }

  dcf::testing::TempDir central_dir{"owed-fault-csms"};
  dcf::testing::TempDir scenarios{"owed-fault-cars"};
  std::unique_ptr<CarStation> car;
  bool stalled = false;
  std::string outputs;  // of the runs before a restart
};

TEST_P(FaultThenNextCharge, NothingOwedIsLostAndTheNextChargeIsClean) {
  const Row& row = GetParam();
  FullFolder folder(station().inside(PERSISTENT_FOLDER));
  // The volatile row's car asks little, so that what its stall does to the count stays well
  // within the bill's bound; it charges until the station stops at the stall.
  const bool stall = row.fault == Fault::volatile_stall;
  car->load(
      scenarios.write("first.json", stall ? car_scenario(1, 120) : car_scenario(25, 4)).string());
  ASSERT_TRUE(until([&] { return transferring(1); })) << station().output();
  const std::size_t from = station().output().size();
  std::size_t acted = from;
  make_fault(folder);
  ASSERT_FALSE(HasFatalFailure());
  {
    // Held while something is owed, the fault still on.
    const Continues resumes{station().volatile_server_pid()};
    ASSERT_TRUE(until([&] { return owed(from); }, 60s)) << station().output().substr(from);
    then_act();
    ASSERT_FALSE(HasFatalFailure());
    acted = station().output().size();
    if (row.then == Then::nothing && !stall) {
      // The charge's StopTransaction goes while the persistent server still refuses it.
      ASSERT_TRUE(until([&] { return !transaction_events(record(), "stopped").empty(); }))
          << station().output().substr(from);
    }
    mend_fault(folder);
  }
  after_the_mend(acted);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(until([&] { return car_done(1); })) << outputs << station().output();
  const Json first = car->summaries().at(0);
  const std::string first_session = first["session_id"].get<std::string>();
  ASSERT_TRUE(until([&] {
    return saved(first_session).contains("energy") && end_messages(first_session) >= 1 &&
           !transaction_events(record(), "stopped").empty();
  })) << outputs
      << station().output();
  const double first_ended = car->traced(CAR_SUMMARY).at(0);

  // The next charge on the connector, which the car ends itself.
  car->load(scenarios.write("next.json", car_scenario(25, 3)).string());
  ASSERT_TRUE(until([&] { return car_done(1) && car->summaries().at(0) != first; }))
      << station().output();
  const Json next = car->summaries().at(0);
  EXPECT_EQ(next["ended"], "duration") << next.dump();
  const std::string next_session = next["session_id"].get<std::string>();
  ASSERT_TRUE(until([&] {
    return saved(next_session).contains("energy") && end_messages(next_session) >= 1 &&
           transaction_events(record(), "stopped").size() >= 2 &&
           redis(persistent(), {"HLEN", "OCPP:outbound_queue"}) == ":0\r\n" &&
           cached_transactions(persistent()).empty();
  })) << station().output();

  expect_current_only_on_demand();
  expect_charge_right(0, first, first_ended);
  expect_charge_right(1, next, car->traced(CAR_SUMMARY).at(1));
  // The register goes on from the first charge's stop to the next one's start.
  const std::vector<Json> started = transaction_events(record(), "started");
  ASSERT_EQ(started.size(), 2u);
  expect_meter_goes_on(record(), started[0]["id"].get<std::int64_t>(),
                       started[1]["id"].get<std::int64_t>());
  EXPECT_EQ(transaction_events(record(), "started").size(), 2u);
  EXPECT_EQ(transaction_events(record(), "stopped").size(), 2u);
  RunEnd run;
  run.record = record();
  read_store(persistent(), run);
  EXPECT_EQ(describe(check(run)), "") << summary(run) << "\n" << outputs << station().output();
  ASSERT_EQ(dcf::testing::signal_process(station().pid(), SIGTERM), 0);
  EXPECT_EQ(station().wait(), 0) << station().output();
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultThenNextCharge, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// The unique ids of the station's calls `action` that the central system answered on a
// connection that took the answer whole.
std::vector<std::string> answered_calls(const std::vector<Json>& record,
                                        const std::string& action) {
  std::vector<std::string> asked;
  std::vector<std::string> answered;
  for (std::size_t i = 0; i < record.size(); ++i) {
    const Json& event = record[i];
    const std::string kind = event.value("event", "");
    if ((kind != "in" && kind != "out") || !event.contains("text")) {
      continue;
    }
    const auto frame = dcf::toolbox::try_parse_json(event["text"].get<std::string>());
    if (!frame || !frame->is_array() || frame->size() < 3 || !frame->at(1).is_string()) {
      continue;
    }
    const std::string id = frame->at(1).get<std::string>();
    if (kind == "in" && frame->at(0) == 2 && frame->at(2) == action) {
      asked.push_back(id);
    } else if (kind == "out" && frame->at(0) == 3 &&
               std::find(asked.begin(), asked.end(), id) != asked.end()) {
      const bool undelivered =
          i + 1 < record.size() && record[i + 1].value("event", "") == "undelivered";
      if (!undelivered) {
        answered.push_back(id);
      }
    }
  }
  return answered;
}

// SIGTERM while both connectors are in current demand, each in a transaction: every process of
// the station is gone within the stop bound, and both StopTransactions were answered while the
// link was up.
TEST(OwedAtTheStop, BothConnectorsInCurrentDemandStopWithinTheBoundAndBothStopsAreAnswered) {
  dcf::testing::TempDir central_dir{"owed-stop-csms"};
  dcf::testing::TempDir scenarios{"owed-stop-cars"};
  CarStation::Options options;
  options.two_connectors = true;
  options.stored = {{"cfg:BASIC.ocpp", "1"}};
  options.stored_fields = free_mode_keys();
  options.central_system = StationCentralSystem{central_dir.path().string()};
  CarStation car(options);
  ASSERT_EQ(car.error(), "");
  Station& station = car.program();
  const std::string scenario = scenarios.write("car.json", car_scenario(100, 120)).string();
  for (const char* module : {"comm_module", "comm_module#1"}) {
    car.devices().control({"model", module, "car", "scenario", scenario});
  }
  const std::string volatile_sock = station.inside(VOLATILE_SOCK);
  const auto current_flows = [&](int conn) {
    const std::string amperes =
        bulk_text(redis(volatile_sock, {"HGET", "meter-" + std::to_string(conn), "amperage"}));
    return !amperes.empty() && std::stod(amperes) > 10;
  };
  ASSERT_TRUE(car.until(
      [&] {
        return current_flows(0) && current_flows(1) &&
               transaction_events(station.central_system_record(), "started").size() == 2;
      },
      PATIENCE))
      << station.output();

  const auto sent = Clock::now();
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
  const double took = std::chrono::duration<double>(Clock::now() - sent).count();
  ::testing::Test::RecordProperty("sigterm_to_exit_s", std::to_string(took));
  std::printf("SIGTERM to exit: %.3f s\n", took);
  // The program waits for every process of its own before it ends.
  EXPECT_LE(took, STOP_WITHIN_S) << station.output();
  const std::vector<Json> record = station.central_system_record();
  EXPECT_EQ(transaction_events(record, "stopped").size(), 2u) << station.output();
  EXPECT_EQ(answered_calls(record, "StopTransaction").size(), 2u) << station.output();
}

}  // namespace
}  // namespace dcf::testing::owed_after_fault
