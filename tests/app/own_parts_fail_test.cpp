// The whole station on the device simulator with the board model, its two Redis servers and the
// scripted car, while one of the station's own parts fails around a charge: the volatile server
// stalls in current demand, the persistent server's folder runs full at the end of a charge, the
// fork server is killed. Judged by the outside witnesses: the board model's set-points, the saved
// records and queued end messages in the persistent store, the fault registry, the log's reset
// lines, the car's own sessions.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/app/car_station.hpp"
#include "tests/app/charge_witnesses.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/app/store_faults.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/json.hpp"

namespace {

using dcf::toolbox::Json;
using namespace dcf::testing::station;
using namespace std::chrono_literals;

// Only a guard against a hung station.
constexpr auto PATIENCE = 120s;
// From the fault to 0 A at the board.
constexpr double ZERO_WITHIN_S = 1.0;
constexpr double STALL_S = 5.0;
constexpr const char* PERSISTENT_FOLDER = "/var/run/redis/persistent";

std::string record_key(const std::string& session) {
  return "charge-0:" + session;
}

// A car that shows the station's card and ends its charge itself `charge_s` into energy transfer.
std::string car_scenario(double charge_s) {
  Json car = dcf::toolbox::parse_json(R"({
      "protocol": "ISO", "evcc_id": "0a0b0c0d0e0f", "session_id": "0102030405060708",
      "battery": {"capacity_wh": 2000, "voltage": 400, "initial_soc": 20, "target_soc": 90},
      "limits": {"max_voltage": 450, "max_current": 125, "max_power": 50000},
      "current_demand": 100, "energy_transfer_mode": 2, "plug_in_s": 1, "unplug_s": 1})");
  car["stop"] = {{"at", "duration"}, {"seconds", charge_s}};
  car["cards"] = Json::array({Json{{"uid", CAR_CARD}, {"phase", "authorization"}}});
  return dcf::toolbox::dump_json(car);
}

class OwnPartsFail : public ::testing::Test {
 protected:
  void start(CarStation::Options options = {}) {
    options.board = true;
    car = std::make_unique<CarStation>(options);
    ASSERT_EQ(car->error(), "");
  }

  Station& station() { return car->program(); }
  std::string persistent() { return station().inside(PERSISTENT_SOCK); }

  // Waits for `done`, reading the program's output meanwhile (a full pipe would stop it).
  bool until(const std::function<bool()>& done, std::chrono::seconds patience = PATIENCE) {
    return car->until(done, patience);
  }

  void plug(double charge_s) {
    car->load(scenarios.write("car.json", car_scenario(charge_s)).string());
  }

  // The session id of the car's n-th session (from 0), once it has ended.
  std::string session(std::size_t n) {
    const std::vector<Json> sessions = car->summaries();
    return sessions.size() > n ? sessions[n]["session_id"].get<std::string>() : "";
  }

  // The car in current demand, some energy counted.
  bool transferring() {
    const std::string state = car->devices().control({"model", car->car_module(), "car", "state"});
    const std::string energy =
        bulk_text(redis(station().inside(VOLATILE_SOCK), {"HGET", "charge-0:current", "energy"}));
    return state.find("phase current_demand") != std::string::npos && !energy.empty() &&
           std::stod(energy) >= 5.0;
  }

  // The car has ended `sessions` sessions and is off the cable.
  bool car_done(std::size_t sessions) {
    return car->summaries().size() >= sessions &&
           car->devices().control({"model", car->car_module(), "car", "state"}).find("plugged 0") !=
               std::string::npos;
  }

  void expect_zero_within(double fault_at) {
    const std::optional<double> zero = first_zero(car->board_writes(), fault_at);
    ASSERT_TRUE(zero.has_value()) << car->devices().control({"model", "stm32", "writes"});
    EXPECT_LE(*zero - fault_at, ZERO_WITHIN_S) << "fault at " << fault_at;
  }

  // How many lines holding `text` (and logged at `level`, when given) the output has from
  // position `from` on.
  std::size_t lines_after(std::size_t from, const std::string& text,
                          const std::string& level = "") {
    std::size_t count = 0;
    std::istringstream lines(station().output().substr(std::min(from, station().output().size())));
    for (std::string line; std::getline(lines, line);) {
      count += line.find(text) != std::string::npos &&
               (level.empty() || line.find("][" + level + "][") != std::string::npos);
    }
    return count;
  }

  std::string saved(const std::string& session, const std::string& field) {
    return bulk_text(redis(persistent(), {"HGET", record_key(session), field}));
  }

  // The session's record is saved with its end and the energy it had counted.
  void expect_saved(const std::string& session) {
    EXPECT_TRUE(until([&] { return !saved(session, "energy").empty(); }))
        << record_key(session) << "\n"
        << station().output();
    const std::string energy = saved(session, "energy");
    EXPECT_GT(energy.empty() ? 0.0 : std::stod(energy), 5.0) << record_key(session);
    EXPECT_NE(saved(session, "end"), "null");
    EXPECT_EQ(saved(session, "session_id"), session);
  }

  // The end-of-charge messages of the session queued for the cloud.
  std::size_t end_messages(const std::string& session) {
    return dcf::testing::station::end_messages(persistent(), session);
  }

  // The connector takes the next car, charges it and saves its session. A car put on the cable
  // counts its sessions anew.
  void next_charge_completes() {
    plug(3);
    ASSERT_TRUE(until([&] { return car_done(1); })) << station().output();
    EXPECT_EQ(car->summaries().at(0)["ended"], "duration") << car->summaries().at(0).dump();
    const std::string next = session(0);
    expect_saved(next);
    EXPECT_TRUE(until([&] { return end_messages(next) == 1; })) << station().output();
  }

  void expect_orderly_stop() {
    ASSERT_EQ(dcf::testing::signal_process(station().pid(), SIGTERM), 0);
    EXPECT_EQ(station().wait(), 0) << station().output();
  }

  dcf::testing::TempDir scenarios{"own-parts-cars"};
  std::unique_ptr<CarStation> car;
};

TEST_F(OwnPartsFail, AVolatileServerStalledInCurrentDemandEndsAtZeroAndTheRecordIsSaved) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  plug(120);
  ASSERT_TRUE(until([&] { return transferring(); })) << station().output();
  const std::size_t from = station().output().size();
  const double stalled_at = monotonic_now();
  ASSERT_EQ(dcf::testing::signal_process(station().volatile_server_pid(), SIGSTOP), 0);
  {
    const Continues resumes{station().volatile_server_pid()};
    // The stall's length, with the station's output read meanwhile.
    until([&] { return monotonic_now() - stalled_at >= STALL_S; });
  }
  ASSERT_TRUE(until([&] { return car_done(1); })) << station().output();
  ASSERT_TRUE(until([&] {
    return station().output().find("Switching to state TIdle", from) != std::string::npos;
  })) << station().output();

  expect_zero_within(stalled_at);
  const std::string first = session(0);
  expect_saved(first);
  EXPECT_TRUE(until([&] { return end_messages(first) >= 1; })) << station().output();
  // The return to idle waits for the store after each failed try for longer: a handful of
  // tries over the stall, not ten a second.
  EXPECT_LE(lines_after(from, "Going to initial state"), 6U) << station().output().substr(from);

  // What the stall can leave: a lock whose acquisition lost its reply, taken for its lifetime by
  // a holder that does not know it. The next charge does not wait for it.
  redis(station().inside(VOLATILE_SOCK), {"SET", "reboot:lock", "lost", "PX", "120000"});
  next_charge_completes();
  EXPECT_EQ(end_messages(first), 1U);
  expect_orderly_stop();
}

TEST_F(OwnPartsFail, APersistentFolderFullAtTheEndOfAChargeKeepsTheRecordUntilSpaceReturns) {
  CarStation::Options options;
  options.persistent_folder_bytes = 16 << 20;
  // The charging process's later failed tries are logged at debug.
  options.stored = {
      {"cfg:BASIC.log_level", R"({"default": 20, "loggers": [{"name": "Evse-0", "level": 10}]})"}};
  start(options);
  ASSERT_FALSE(HasFatalFailure());
  plug(6);
  ASSERT_TRUE(until([&] { return transferring(); })) << station().output();
  FullFolder folder(station().inside(PERSISTENT_FOLDER));
  ASSERT_TRUE(folder.fill());
  // A snapshot that finds no room makes the server refuse every write until one succeeds.
  redis(persistent(), {"CONFIG", "SET", "save", "1 1"});
  redis(persistent(), {"BGSAVE"});
  ASSERT_TRUE(until([&] {
    return redis(persistent(), {"SET", "write-probe", "1"}).rfind("-MISCONF", 0) == 0;
  })) << redis(persistent(), {"SET", "write-probe", "1"});
  const std::size_t from = station().output().size();

  // The car ends its charge; the connector goes back to idle with the record kept.
  ASSERT_TRUE(until([&] { return car_done(1); })) << station().output();
  const std::string first = session(0);
  const std::string kept = "of charge session " + first + ". ";
  ASSERT_TRUE(until([&] {
    return station().output().find("Switching to state TIdle", from) != std::string::npos &&
           lines_after(from, "Kept until the store takes it", "ERROR") == 1;
  })) << station().output();
  EXPECT_EQ(saved(first, "start"), "");
  // Idle with the store still full: later tries find it full again, without another reset.
  ASSERT_TRUE(until([&] { return lines_after(from, kept, "DEBUG") >= 2; })) << station().output();
  EXPECT_EQ(lines_after(from, kept, "ERROR"), 1U) << station().output().substr(from);
  const std::size_t idle_at = station().output().rfind("Switching to state TIdle");
  EXPECT_EQ(lines_after(idle_at, "Going to initial state"), 0U) << station().output().substr(from);

  folder.empty();
  redis(persistent(), {"BGSAVE"});
  expect_saved(first);
  EXPECT_TRUE(until([&] { return end_messages(first) == 1; })) << station().output();
  // One fault filed for it, resolved once the record was stored.
  std::vector<std::string> faults;
  EXPECT_TRUE(until([&] {
    faults.clear();
    for (const std::string& key : array_texts(redis(persistent(), {"KEYS", "error:0:*"}))) {
      if (bulk_text(redis(persistent(), {"HGET", key, "code"})) == "METER") {
        faults.push_back(key);
      }
    }
    return faults.size() == 1 &&
           !bulk_text(redis(persistent(), {"HGET", faults[0], "resolution_timestamp"})).empty();
  })) << faults.size()
      << "\n"
      << station().output();
  // Each part that met the refusal reported it once, not at the pace of its passes.
  EXPECT_LE(lines_after(from, "MISCONF", "ERROR"), 8U) << station().output().substr(from);

  next_charge_completes();
  expect_orderly_stop();
}

// The copies of the program that `parent` forked (children running the same program), youngest
// last.
std::vector<pid_t> forks_by_age(pid_t parent) {
  const auto cmdline = [](pid_t pid) {
    return dcf::testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  };
  std::vector<std::pair<unsigned long long, pid_t>> found;
  std::istringstream list(dcf::testing::read_file("/proc/" + std::to_string(parent) + "/task/" +
                                                  std::to_string(parent) + "/children"));
  for (pid_t child = 0; list >> child;) {
    if (cmdline(child) != cmdline(parent)) {
      continue;
    }
    std::istringstream stat(dcf::testing::read_file("/proc/" + std::to_string(child) + "/stat"));
    std::string field;
    // The start time is field 22; the name (field 2) holds no blank here.
    for (int n = 1; n < 22 && stat >> field;) {
      ++n;
    }
    unsigned long long started = 0;
    stat >> started;
    found.emplace_back(started, child);
  }
  std::sort(found.begin(), found.end());
  std::vector<pid_t> children;
  for (const auto& [started, child] : found) {
    children.push_back(child);
  }
  return children;
}

TEST_F(OwnPartsFail, AChildLostWithTheForkServerStopsTheStationForANewStartThatSavesTheSession) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // The four children of the table, and the fork server forked right after them.
  const std::vector<pid_t> children = forks_by_age(station().pid());
  ASSERT_EQ(children.size(), 5U);
  const pid_t fork_server = children.back();
  ASSERT_EQ(dcf::testing::signal_process(fork_server, SIGKILL), 0);
  ASSERT_TRUE(station().wait_for_line(
      "__main__", "ForkServer process(" + std::to_string(fork_server) + ") ended unexpectedly"))
      << station().output();

  plug(120);
  ASSERT_TRUE(until([&] { return transferring(); })) << station().output();
  const pid_t evse = pid_of_line(station().output(), "Evse-0", "Running Evse process");
  ASSERT_GT(evse, 0);
  const double killed_at = monotonic_now();
  ASSERT_EQ(dcf::testing::signal_process(evse, SIGKILL), 0);
  // The station stops in order, with the status that makes the service manager start it anew.
  EXPECT_EQ(station().wait(), 1) << station().output();
  expect_zero_within(killed_at);
  EXPECT_NE(line_position(station().output(), "__main__", "cannot be started again"),
            std::string::npos)
      << station().output();
  EXPECT_NE(line_position(station().output(), "", "All processes have stopped"), std::string::npos)
      << station().output();

  ASSERT_TRUE(station().start_again());
  ASSERT_TRUE(station().wait_for_line("Evse-0", "Switching to state TIdle", PATIENCE))
      << station().output();
  // The new start closes the session the killed process left open.
  ASSERT_TRUE(until([&] { return car_done(1); })) << station().output();
  const std::string first = session(0);
  expect_saved(first);
  EXPECT_TRUE(until([&] { return end_messages(first) == 1; })) << station().output();
  next_charge_completes();
  expect_orderly_stop();
}

}  // namespace
