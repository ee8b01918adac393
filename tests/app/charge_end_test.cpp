// How a charge ends, through the whole station as scripts/run starts it (OCPP on, the scripted
// central system in the station's namespace) in the development environment, where the real
// power-stage link drives the board model. Each row starts one charge of the simulated car in one
// way and ends it in one way, then lets the next charge run; it judges by the outside witnesses
// only: the board model's set-points with their stamps, the central system's record, the saved
// record, the cloud's end messages and the car's own count.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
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
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/test_ca.hpp"
#include "toolbox/json.hpp"

namespace {

using dcf::toolbox::Json;
using dcf::toolbox::parse_json;
using namespace dcf::testing::station;
using namespace dcf::testing::ocpp_check;
using namespace std::chrono_literals;

// Only a guard against a hung station; the longest wait is the module's 60 s sequence limit for
// a silent car, or the central system's 60 s outage.
constexpr auto PATIENCE = 150s;
constexpr const char* FREE_TAG = "FREE1";
constexpr const char* REMOTE_TAG = "REMOTE01";
// From the stop's decision to 0 A at the board.
constexpr double ZERO_WITHIN_S = 1.0;
// How long the station waits for the next demand of a car in current demand.
constexpr double DEMAND_SILENCE_S = 0.5;
// The period of the station's samples of its output.
constexpr double METER_SAMPLE_S = 0.2;
// Seconds into energy transfer at which the car's own end comes.
constexpr double CAR_ENDS_AFTER_S = 3;

enum class Start { card, remote, free_mode };

enum class End {
  car_stops,          // the car's own stop request
  card_again,         // the card that started it, presented again
  remote_stop,        // RemoteStopTransaction
  cloud_end,          // the cloud's "endcharge"
  unlock,             // UnlockConnector
  unplug,             // the cable pulled during current demand
  silent,             // the car falls silent in current demand
  process_killed,     // kill -9 of the charging process
  station_stopped,    // SIGTERM of the station
  everything_killed,  // SIGKILL of every process of the station at once
  outage,             // the central system away for 60 s over the car's own stop
};

struct Row {
  const char* name;
  Start start;
  End end;
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"CardCarStops", Start::card, End::car_stops},
      {"RemoteCarStops", Start::remote, End::car_stops},
      {"FreeCarStops", Start::free_mode, End::car_stops},
      {"CardCardAgain", Start::card, End::card_again},
      {"RemoteRemoteStop", Start::remote, End::remote_stop},
      {"CardCloudEnd", Start::card, End::cloud_end},
      {"RemoteUnlock", Start::remote, End::unlock},
      {"FreeUnplug", Start::free_mode, End::unplug},
      {"RemoteSilentCar", Start::remote, End::silent},
      {"CardChargingProcessKilled", Start::card, End::process_killed},
      {"FreeStationStopped", Start::free_mode, End::station_stopped},
      {"RemoteEverythingKilled", Start::remote, End::everything_killed},
      {"FreeOutage", Start::free_mode, End::outage},
  };
  return table;
}

// The car of a row: a short ISO session at the station's 50 A (20 kW at 400 V). It ends its
// charge itself CAR_ENDS_AFTER_S into energy transfer when the row's end is its own (and in the
// next charge), else much later, and carries the row's card and fault.
std::string car_scenario(const Row& row, bool next) {
  Json car = parse_json(R"({
      "protocol": "ISO", "evcc_id": "0a0b0c0d0e0f", "session_id": "0102030405060708",
      "battery": {"capacity_wh": 2000, "voltage": 400, "initial_soc": 20, "target_soc": 90},
      "limits": {"max_voltage": 450, "max_current": 125, "max_power": 50000},
      "current_demand": 100, "energy_transfer_mode": 2, "plug_in_s": 1, "unplug_s": 1})");
  const bool car_ends = next || row.end == End::car_stops || row.end == End::outage;
  // Over the outage the car's own end comes once the central system is away.
  const double after = row.end == End::outage && !next ? 3 * CAR_ENDS_AFTER_S : CAR_ENDS_AFTER_S;
  car["stop"] = {{"at", "duration"}, {"seconds", car_ends ? after : 120.0}};
  Json cards = Json::array();
  Json faults = Json::array();
  if (row.start == Start::card) {
    cards.push_back(Json{{"uid", CAR_CARD}, {"phase", "authorization"}});
  }
  if (!next) {
    const Json later = Json{{"phase", "current_demand"}, {"after_s", CAR_ENDS_AFTER_S}};
    if (row.end == End::card_again) {
      Json card = later;
      card["uid"] = CAR_CARD;
      cards.push_back(card);
    } else if (row.end == End::unplug || row.end == End::silent) {
      Json fault = later;
      fault["kind"] = row.end == End::unplug ? "unplug" : "silent";
      faults.push_back(fault);
    }
  }
  car["cards"] = cards;
  car["faults"] = faults;
  return dcf::toolbox::dump_json(car);
}

// One connector with its car, OCPP on against the central system, the cloud link when the row
// ends through the cloud. The car's charges start as the row says.
class ChargeEnd : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    const Row& row = GetParam();
    CarStation::Options options = ocpp_station_options(central_dir.path().string());
    options.stored_fields.push_back(
        {"OCPP:keys", "OcppFreeMode", row.start == Start::free_mode ? "true" : "false"});
    options.stored_fields.push_back({"OCPP:keys", "OcppFreeModeConnector1", FREE_TAG});
    if (row.end == End::cloud_end) {
      ca = std::make_unique<dcf::testing::TestCa>();
      options.hub_ca_dir = ca->dir.path().string();
    }
    car = std::make_unique<CarStation>(options);
    ASSERT_EQ(car->error(), "");
    ASSERT_TRUE(until([&] { return !statuses().empty(); })) << station().output();
  }

  Station& station() { return car->program(); }
  std::string persistent() { return station().inside(PERSISTENT_SOCK); }
  std::vector<Json> record() { return station().central_system_record(); }
  std::vector<std::string> statuses() { return statuses_reported(record(), 1); }
  std::string control(const std::vector<std::string>& args) {
    return station().central_system_control(args);
  }

  // Waits for `done`, reading the program's output meanwhile (a full pipe would stop it).
  bool until(const std::function<bool()>& done, std::chrono::seconds patience = PATIENCE) {
    return dcf::testing::wait_until(
        [&] {
          station().read_some();
          return done();
        },
        patience);
  }

  // Puts the car on the cable, and asks the central system's remote start once it shows.
  void begin_charge(bool next) {
    const std::vector<std::string> before = statuses();
    const std::size_t preparing = std::count(before.begin(), before.end(), "Preparing");
    car->load(scenarios.write(next ? "next.json" : "first.json", car_scenario(GetParam(), next))
                  .string());
    if (GetParam().start != Start::remote) {
      return;
    }
    ASSERT_TRUE(until([&] {
      const std::vector<std::string> seen = statuses();
      return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), "Preparing")) >
             preparing;
    })) << station().output();
    const std::string answer =
        control({"call", "RemoteStartTransaction",
                 R"({"connectorId": 1, "idTag": ")" + std::string(REMOTE_TAG) + R"("})"});
    ASSERT_NE(answer.find("Accepted"), std::string::npos) << answer;
  }

  // Energy flows: the car in current demand, its transaction started, some energy counted.
  bool transferring() {
    const std::string state = car->devices().control({"model", car->car_module(), "car", "state"});
    const std::string energy =
        bulk_text(redis(station().inside(VOLATILE_SOCK), {"HGET", "charge-0:current", "energy"}));
    return state.find("phase current_demand") != std::string::npos &&
           !transaction_events(record(), "started").empty() && !energy.empty() &&
           std::stod(energy) >= 5.0;
  }

  // The first transaction's id, as the central system gave it.
  std::int64_t first_transaction() {
    return transaction_events(record(), "started").at(0)["id"].get<std::int64_t>();
  }

  // Ends the charge the row's way while energy flows; the test's own instant of acting, where
  // the row's end is an act of the test.
  std::optional<double> end_charge() {
    const Row& row = GetParam();
    const double acted = monotonic_now();
    switch (row.end) {
      case End::remote_stop: {
        const std::string answer =
            control({"call", "RemoteStopTransaction",
                     R"({"transactionId": )" + std::to_string(first_transaction()) + "}"});
        EXPECT_NE(answer.find("Accepted"), std::string::npos) << answer;
        return acted;
      }
      case End::unlock: {
        const std::string answer = control({"call", "UnlockConnector", R"({"connectorId": 1})"});
        EXPECT_NE(answer.find("Unlocked"), std::string::npos) << answer;
        return acted;
      }
      case End::cloud_end: {
        const std::string answer = station().hub_control(
            {"call", cloud_device(), "runcommand", R"({"method": "endcharge"})", "30"});
        const auto answered = dcf::toolbox::try_parse_json(answer.substr(0, answer.find('\n')));
        EXPECT_TRUE(answered && answered->value("status", 0) == 200) << answer;
        return acted;
      }
      case End::process_killed: {
        const pid_t evse = pid_of_line(station().output(), "Evse-0", "Running Evse process");
        EXPECT_GT(evse, 0) << station().output();
        if (evse > 0) {
          dcf::testing::signal_process(evse, SIGKILL);
        }
        return acted;
      }
      case End::station_stopped:
        EXPECT_EQ(dcf::testing::signal_process(station().pid(), SIGTERM), 0);
        EXPECT_EQ(station().wait(), 0) << station().output();
        restart();
        return acted;
      case End::everything_killed:
        EXPECT_TRUE(station().kill_program(true));
        kills.push_back({acted, monotonic_now()});
        for (CutTransaction& transaction : cached_transactions(persistent())) {
          transaction.gone = kills.back().gone;
          cut.push_back(std::move(transaction));
        }
        restart();
        return acted;
      case End::outage:
        // Openings taken in and never answered for 60 s, the open connection cut.
        control({"ignore", "60"});
        control({"drop"});
        return std::nullopt;
      case End::car_stops:
      case End::card_again:
      case End::unplug:
      case End::silent:
        return std::nullopt;  // the car's scenario brings it
    }
    return std::nullopt;
  }

  void restart() {
    outputs += station().output();
    ASSERT_TRUE(station().start_again());
    ASSERT_TRUE(station().wait_for_line("Evse-0", "Switching to state TIdle", PATIENCE))
        << station().output();
  }

  // The moment the station had to act on: the test's act, or what the car's trace shows.
  double decision(std::optional<double> acted) {
    switch (GetParam().end) {
      case End::car_stops:
      case End::outage: {
        const std::vector<double> stops = car->traced("< 27 8a");
        EXPECT_FALSE(stops.empty());
        return stops.empty() ? 0 : stops.front();
      }
      case End::card_again: {
        const std::vector<double> shown = car->traced(std::string("car card ") + CAR_CARD);
        EXPECT_EQ(shown.size(), 2u);
        return shown.empty() ? 0 : shown.back();
      }
      case End::unplug:
        return car->traced("car {").at(0);  // the summary, written as the cable goes
      case End::silent: {
        // The station gives the silent car DEMAND_SILENCE_S for its next demand.
        const std::vector<double> demands = car->traced("< 27 85");
        return demands.back() + DEMAND_SILENCE_S;
      }
      default:
        return acted.value_or(0);
    }
  }

  // The session is over: the car's summary written, the car off the cable, the transaction's
  // stop at the central system and the connector Available again.
  bool session_over(std::int64_t id) {
    const std::vector<std::string> seen = statuses();
    bool stopped = false;
    for (const Json& event : transaction_events(record(), "stopped")) {
      stopped = stopped || event["id"] == id;
    }
    return stopped && !car->summaries().empty() &&
           car->devices().control({"model", car->car_module(), "car", "state"}).find("plugged 0") !=
               std::string::npos &&
           !seen.empty() && seen.back() == "Available";
  }

  // The current set-points of the board from `decided` until `until`: one of 0 within
  // ZERO_WITHIN_S, and only 0 from then on; the board had current before. The stamp of the zero.
  std::optional<double> expect_zero_in_time(double decided, double until) {
    std::optional<double> zero_at;
    int before = 0;
    for (const CarStation::BoardWrite& write : car->board_writes()) {
      if (write.reg != "current_set" || write.stamp > until) {
        continue;
      }
      if (write.stamp < decided) {
        before = write.value;
      } else if (!zero_at && write.value == 0) {
        zero_at = write.stamp;
      } else if (zero_at) {
        EXPECT_EQ(write.value, 0) << "at " << write.stamp;
      }
    }
    EXPECT_GT(before, 0) << "no current at the decision";
    EXPECT_TRUE(zero_at.has_value()) << car->devices().control({"model", "stm32", "writes"});
    if (zero_at) {
      EXPECT_LE(*zero_at - decided, ZERO_WITHIN_S) << "decided at " << decided;
    }
    return zero_at;
  }

  // With every process killed nothing of the station is left to act: the car's module ends the
  // session at its own limit once the updates stop, and the board keeps its set-point until the
  // next start's reset, whose zero is the first set-point after the kill.
  void expect_car_ended_and_zero_at_restart(double killed, double until) {
    const Json summary = car->summaries().at(0);
    EXPECT_EQ(summary["ended"], "limit dc_update") << summary.dump();
    const std::vector<double> summaries = car->traced("car {");
    ASSERT_FALSE(summaries.empty());
    EXPECT_LE(summaries.front() - killed, ZERO_WITHIN_S);
    std::optional<int> first;
    for (const CarStation::BoardWrite& write : car->board_writes()) {
      if (write.reg == "current_set" && write.stamp > killed && write.stamp <= until) {
        if (!first) {
          first = write.value;
        }
        EXPECT_EQ(write.value, 0) << "at " << write.stamp;
      }
    }
    EXPECT_EQ(first, 0) << car->devices().control({"model", "stm32", "writes"});
  }

  // The end-of-charge messages of the session: queued for the cloud, or delivered to the hub.
  std::size_t end_messages(const std::string& session) {
    std::size_t found = dcf::testing::station::end_messages(persistent(), session);
    if (ca) {
      std::istringstream lines(station().hub_control({"messages", cloud_device()}));
      for (std::string line; std::getline(lines, line);) {
        found +=
            line.find("endcharge") != std::string::npos && line.find(session) != std::string::npos;
      }
    }
    return found;
  }

  static std::string cloud_device() { return "station-0"; }

  dcf::testing::TempDir central_dir{"charge-end-csms"};
  dcf::testing::TempDir scenarios{"charge-end-cars"};
  std::unique_ptr<dcf::testing::TestCa> ca;
  std::unique_ptr<CarStation> car;
  std::vector<CutTransaction> cut;
  std::vector<Kill> kills;
  std::string outputs;  // of the runs before a restart
};

#define WAIT(condition) \
  ASSERT_TRUE(until([&] { return condition; })) << #condition << "\n" << station().output()

TEST_P(ChargeEnd, AtZeroWithinASecondBilledAsSavedAndTheNextChargeRuns) {
  const Row& row = GetParam();
  begin_charge(false);
  ASSERT_FALSE(HasFatalFailure());
  WAIT(transferring());
  const std::int64_t id = first_transaction();
  const std::optional<double> acted = end_charge();
  ASSERT_FALSE(HasFatalFailure());
  WAIT(session_over(id));
  const double over_at = monotonic_now();
  const Json car_view = car->summaries().at(0);
  const double decided = decision(acted);

  // 0 A within a second of the decision, and nothing but 0 until the next charge.
  std::optional<double> zero_at;
  if (row.end == End::everything_killed) {
    expect_car_ended_and_zero_at_restart(decided, over_at);
  } else {
    zero_at = expect_zero_in_time(decided, over_at);
  }
  // The car stopped counting when it went silent or lost its cable; the station counted on to
  // the output's zero and held its last sample of current until its next.
  const double uncounted_s =
      zero_at && (row.end == End::silent || row.end == End::unplug)
          ? *zero_at - (row.end == End::silent ? decided - DEMAND_SILENCE_S : decided) +
                METER_SAMPLE_S
          : 0.0;
  expect_billed_as_counted(record(), persistent(), id, car_view, uncounted_s);
  if (row.end == End::silent && zero_at) {
    // The station ends the silent car's session itself: its stop is stamped at the zero.
    const std::optional<double> stopped_at = stop_stamp(record(), id);
    ASSERT_TRUE(stopped_at.has_value());
    EXPECT_GE(*stopped_at, std::floor(wall_time(*zero_at)));
    EXPECT_LE(*stopped_at, wall_time(*zero_at) + 1.0);
  }
  const std::string session = car_view["session_id"].get<std::string>();
  EXPECT_TRUE(until([&] { return end_messages(session) >= 1; }, 30s));

  // The connector takes the next charge, which the car ends itself.
  begin_charge(true);
  ASSERT_FALSE(HasFatalFailure());
  WAIT(transaction_events(record(), "stopped").size() >= 2 && !car->summaries().empty() &&
       car->summaries().at(0)["ended"] == "duration");
  EXPECT_EQ(end_messages(session), 1u) << "the record of " << session << " saved more than once";

  // Exactly one start and one stop for each charge, every charge saved once, nothing left.
  ASSERT_TRUE(until([&] { return unsettled(persistent(), 2).empty(); }))
      << unsettled(persistent(), 2) << station().output();
  RunEnd run;
  run.record = record();
  run.cut = cut;
  run.kills = kills;
  expect_each_charge_once(run, persistent(), 2, outputs + station().output());

  ASSERT_EQ(dcf::testing::signal_process(station().pid(), SIGTERM), 0);
  EXPECT_EQ(station().wait(), 0) << station().output();
}

INSTANTIATE_TEST_SUITE_P(Rows, ChargeEnd, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
