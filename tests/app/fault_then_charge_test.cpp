// A fault in the middle of a charge, then the next charge on the same connector, through the
// whole station as scripts/run starts it (OCPP on, the scripted central system in the station's
// namespace) in the development environment, where the real power-stage link drives the board
// model. Each row breaks one part while the car draws the station's full power: the power stage
// falls silent (and the charging process is killed, or the station stopped, meanwhile), the
// module's link sticks, the volatile server stalls, the power is cut (every process killed, the
// volatile server started empty; or also the persistent server killed and started on its files as
// they were a moment before, as its own last second is lost), both servers freeze and the station
// is stopped, the card that holds both the persistent server's files and the journals fills up.
// The connector must then take the next car as if nothing had happened.
// Judged by the outside witnesses only: the board model's set-points with their stamps, the car's
// own count, the central system's record, the saved records and the cloud's end messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/car_station.hpp"
#include "tests/app/central_system_record.hpp"
#include "tests/app/charge_witnesses.hpp"
#include "tests/app/ocpp_record_checker.hpp"
#include "tests/app/server_files_history.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/app/store_faults.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/json.hpp"

namespace {

using dcf::toolbox::Json;
using dcf::toolbox::parse_json;
using namespace dcf::testing::station;
using namespace dcf::testing::ocpp_check;
using namespace std::chrono_literals;

// Only a guard against a hung station.
constexpr auto PATIENCE = 150s;
// From the fault (or, for a silent stage, from its answering again) to 0 A at the board.
constexpr double ZERO_WITHIN_S = 1.0;
// The request of the current set-point 0 A on the stage's bus ("spi0.0 write" of a current
// write, data 0 0).
constexpr const char* ZERO_CURRENT_REQUEST = "spi0.0 write 222c0400010000";
// Seconds into energy transfer at which the next car ends its charge itself.
constexpr double NEXT_CHARGE_S = 3;
// The stop's stamp, in whole seconds, lies within this after the end of the energy.
constexpr double STOP_STAMP_WITHIN_S = 1.0;
// The station's stop bound: every process gone within it of a SIGTERM.
constexpr double STOP_WITHIN_S = 2.0;
// Where in the stage's silence the station is stopped.
constexpr double STOPPED_INTO_SILENCE_S = 1.0;
// What the first charge has counted when the power is cut.
constexpr double POWER_CUT_AFTER_WH = 30.0;
// What a power cut may take of the count: the last second before it.
constexpr double CUT_LOSES_S = 1.0;
// How far behind the cut the persistent server's files are left (it syncs once a second).
constexpr double SERVER_FILES_BEHIND_S = 1.1;
// The persistent server's data folder inside the station's namespace.
constexpr const char* PERSISTENT_FOLDER = "/var/run/redis/persistent";
// Seconds into a silence of the stage at which a row kills the charging process.
constexpr double KILL_AFTER_S = 1.0;
// The card of the persistent server and the journals, a file system of this size.
constexpr std::size_t CARD_BYTES = 16 << 20;
// Seconds into energy transfer at which the first car ends its charge itself on a full card.
constexpr double CARD_FULL_OWN_END_S = 10;

enum class Fault {
  stage_silent,  // the power stage answers nothing
  // The power stage answers nothing, and the charging process is killed (SIGKILL) KILL_AFTER_S
  // into the silence.
  stage_silent_process_killed,
  module_stuck,    // the module's link holds its ready line
  volatile_stall,  // the volatile server stops (SIGSTOP)
  // The station stopped (SIGTERM) STOPPED_INTO_SILENCE_S into the power stage's silence, then
  // started again.
  stage_silent_station_stopped,
  // A power cut once the charge has counted POWER_CUT_AFTER_WH: every process of the station
  // killed at once, the volatile server started empty, then the station started again.
  power_cut,
  // The same power cut, with the register sampled every second, once the central system has
  // had the register: the persistent server killed with the rest and started on its files as
  // they were SERVER_FILES_BEHIND_S before the cut.
  power_cut_server_behind,
  // Both servers stop (SIGSTOP), the station is stopped (SIGTERM) while they are, then both go
  // on and the station is started again.
  stores_frozen_station_stopped,
  // The station stopped by the row's signal STOPPED_INTO_SILENCE_S into a silence of the power
  // stage that outlasts the stop: the stage must be at 0 A (its zero taken, or held in reset)
  // before the last process ends. Started again once the silence is over.
  stage_silent_past_the_stop,
  // The supervisor killed (SIGKILL) KILL_AFTER_S into a silence that outlasts the stop: its
  // children end on their parent's death, and the last of them leaves the stage at 0 A. Started
  // again, as the service manager does, NEXT_START_S after the last process ended.
  stage_silent_supervisor_killed,
  // The card filled up in the first charge, which the car then ends itself while it is full;
  // then the station stopped by the row's signal (SIGKILL: a power cut, every process and both
  // servers killed, the volatile one started empty and the persistent one on its files once the
  // card is emptied), the card emptied and the station started again.
  card_full,
};

// From the end of the last process of a killed station to its next start.
constexpr double NEXT_START_S = 5.0;

struct Row {
  const char* name;
  Fault fault;
  double seconds;        // how long the fault lasts
  int signal = SIGTERM;  // the stop's signal, where the row stops the station
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"StageSilent2s", Fault::stage_silent, 2},
      {"StageSilent4s", Fault::stage_silent, 4},
      // The output flows on while the stage is silent: the supervisor, or the next charging
      // process, brings it its zero once it answers (or the next process resets it first).
      {"StageSilent2sProcessKilled", Fault::stage_silent_process_killed, 2},
      {"StageSilent4sProcessKilled", Fault::stage_silent_process_killed, 4},
      // Longer than the station's bound for an unanswered DC update (0.35 s), shorter than the
      // car's 0.5 s patience with the updates: the station alone sees it.
      {"ModuleLinkStuck", Fault::module_stuck, 0.42},
      {"VolatileStall3s", Fault::volatile_stall, 3},
      // A long stall: well past the longest pause between two tries of the return to idle (8 s)
      // and the time a transaction's stop waits for its charge's end (10 s).
      {"VolatileStall30s", Fault::volatile_stall, 30},
      {"StageSilent2sStationStopped", Fault::stage_silent_station_stopped, 2},
      {"PowerCut", Fault::power_cut, 0},
      {"PowerCutPersistentServerASecondBehind", Fault::power_cut_server_behind, 0},
      {"StoresFrozenStationStopped", Fault::stores_frozen_station_stopped, 1},
      // Silences past the stop's patience: the stage is held in reset before the station ends.
      {"StageSilent3sStationStopped", Fault::stage_silent_past_the_stop, 3},
      {"StageSilent6sStationStopped", Fault::stage_silent_past_the_stop, 6},
      // The signal the service unit stops the station with.
      {"StageSilent3sStationInterrupted", Fault::stage_silent_past_the_stop, 3, SIGINT},
      {"StageSilent3sSupervisorKilled", Fault::stage_silent_supervisor_killed, 3},
      {"CardFullStationStopped", Fault::card_full, 0, SIGTERM},
      {"CardFullPowerCut", Fault::card_full, 0, SIGKILL},
  };
  return table;
}

// A folder reached through a handle of this process, whichever process it was found through.
class HeldFolder {
 public:
  explicit HeldFolder(const std::string& folder)
      : _fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~HeldFolder() {
    if (_fd >= 0) {
      ::close(_fd);
    }
  }
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  std::string path() const { return "/proc/self/fd/" + std::to_string(_fd); }

 private:
  int _fd;
};

// The card kept full: whatever room comes free on it (a journal's reserve given up, a server's
// write cut back) is taken again within KEPT_FULL_POLL, as a card that keeps filling.
constexpr auto KEPT_FULL_POLL = std::chrono::milliseconds(20);
class KeptFull {
 public:
  explicit KeptFull(const std::string& folder) : _first(folder), _top(folder + "/filler-top") {}
  ~KeptFull() { empty(); }
  KeptFull(const KeptFull&) = delete;
  KeptFull& operator=(const KeptFull&) = delete;

  bool fill() {
    if (!_first.fill()) {
      return false;
    }
    _keeper = std::thread([this] {
      std::unique_lock lock(_mutex);
      while (!_done.wait_for(lock, KEPT_FULL_POLL, [&] { return _stop; })) {
        top_up();
      }
    });
    return true;
  }
  // The card has room again.
  void empty() {
    if (_keeper.joinable()) {
      {
        std::lock_guard lock(_mutex);
        _stop = true;
      }
      _done.notify_all();
      _keeper.join();
    }
    _first.empty();
    std::error_code ignored;
    std::filesystem::remove(_top, ignored);
  }

 private:
  void top_up() {
    std::FILE* file = std::fopen(_top.c_str(), "ab");
    if (file == nullptr) {
      return;
    }
    const std::vector<char> block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), file) == block.size() &&
           std::fflush(file) == 0) {
    }
    for (char byte = 'x'; std::fwrite(&byte, 1, 1, file) == 1 && std::fflush(file) == 0;) {
    }
    std::fclose(file);
  }

  FullFolder _first;
  std::string _top;
  std::thread _keeper;
  std::mutex _mutex;
  std::condition_variable _done;
  bool _stop = false;
};

// The car: a short ISO session at the station's 50 A (20 kW at 400 V) that shows the station's
// card; the first charge runs until the fault ends it, the next one ends itself.
std::string car_scenario(bool next, double first_s = 120.0) {
  Json car = parse_json(R"({
      "protocol": "ISO", "evcc_id": "0a0b0c0d0e0f", "session_id": "0102030405060708",
      "battery": {"capacity_wh": 2000, "voltage": 400, "initial_soc": 20, "target_soc": 90},
      "limits": {"max_voltage": 450, "max_current": 125, "max_power": 50000},
      "current_demand": 100, "energy_transfer_mode": 2, "plug_in_s": 1, "unplug_s": 1})");
  car["stop"] = {{"at", "duration"}, {"seconds", next ? NEXT_CHARGE_S : first_s}};
  car["cards"] = Json::array({Json{{"uid", CAR_CARD}, {"phase", "authorization"}}});
  return dcf::toolbox::dump_json(car);
}

class FaultThenCharge : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    CarStation::Options options = ocpp_station_options(central_dir.path().string());
    if (GetParam().fault == Fault::power_cut_server_behind) {
      // The register among the sampled data, as by default.
      options.stored_fields.push_back({"OCPP:keys", "MeterValueSampleInterval", "1"});
    }
    if (GetParam().fault == Fault::card_full) {
      options.persistent_folder_bytes = CARD_BYTES;
      options.data_folder_on_persistent_card = true;
    }
    car = std::make_unique<CarStation>(options);
    ASSERT_EQ(car->error(), "");
    ASSERT_TRUE(until([&] { return !statuses().empty(); })) << station().output();
  }

  Station& station() { return car->program(); }
  std::string persistent() { return station().inside(PERSISTENT_SOCK); }
  std::vector<Json> record() { return station().central_system_record(); }
  std::vector<std::string> statuses() { return statuses_reported(record(), 1); }

  // Waits for `done`, reading the program's output meanwhile (a full pipe would stop it).
  bool until(const std::function<bool()>& done, std::chrono::seconds patience = PATIENCE) {
    return car->until(done, patience);
  }

  // Holds for `seconds` from `from`, reading the station's output meanwhile.
  void hold(double from, double seconds) {
    until([&] { return monotonic_now() - from >= seconds; });
  }

  int board_current() {
    return std::stoi(car->devices().control({"model", "stm32", "get", "current_set"}));
  }

  // Energy flows: the car in current demand, its transaction started, some energy counted.
  bool transferring(std::size_t transactions) {
    const std::string state = car->devices().control({"model", car->car_module(), "car", "state"});
    const std::string energy =
        bulk_text(redis(station().inside(VOLATILE_SOCK), {"HGET", "charge-0:current", "energy"}));
    return state.find("phase current_demand") != std::string::npos &&
           transaction_events(record(), "started").size() >= transactions && !energy.empty() &&
           std::stod(energy) >= 5.0;
  }

  // The row's fault, from `fault_at` until the return value (CLOCK_MONOTONIC s).
  double make_fault(double fault_at) {
    const Row& row = GetParam();
    switch (row.fault) {
      case Fault::stage_silent:
      case Fault::stage_silent_process_killed: {
        EXPECT_EQ(car->devices().control({"model", "stm32", "reply", "none"}), "OK");
        if (row.fault == Fault::stage_silent_process_killed) {
          hold(fault_at, KILL_AFTER_S);
          const pid_t evse = pid_of_line(station().output(), "Evse-0", "Running Evse process");
          EXPECT_GT(evse, 0) << station().output();
          EXPECT_EQ(dcf::testing::signal_process(evse, SIGKILL), 0);
        }
        hold(fault_at, row.seconds);
        const double answering = monotonic_now();
        EXPECT_EQ(car->devices().control({"model", "stm32", "reply", "normal"}), "OK");
        // Once it answers, the stage is at 0 A at once: its owed zero comes first.
        EXPECT_TRUE(until([&] { return board_current() == 0; }, 10s));
        EXPECT_LE(monotonic_now() - answering, ZERO_WITHIN_S) << "answering at " << answering;
        return answering;
      }
      case Fault::module_stuck: {
        EXPECT_EQ(car->devices().control({"model", car->car_module(), "rx_ready", "stuck"}), "OK");
        // A fault of this length exactly: the output is not read meanwhile, which its pipe holds.
        std::this_thread::sleep_for(
            std::chrono::duration<double>(row.seconds - (monotonic_now() - fault_at)));
        const double freed = monotonic_now();
        EXPECT_EQ(car->devices().control({"model", car->car_module(), "rx_ready", "free"}), "OK");
        return freed;
      }
      case Fault::volatile_stall: {
        EXPECT_EQ(dcf::testing::signal_process(station().volatile_server_pid(), SIGSTOP), 0);
        const Continues resumes{station().volatile_server_pid()};
        hold(fault_at, row.seconds);
        return monotonic_now();
      }
      case Fault::stage_silent_station_stopped: {
        EXPECT_EQ(car->devices().control({"model", "stm32", "reply", "none"}), "OK");
        hold(fault_at, STOPPED_INTO_SILENCE_S);
        // The stage answers again while the station stops, and its owed zero comes first.
        std::optional<double> answering;
        stop_station([&] {
          if (!answering && monotonic_now() - fault_at >= row.seconds) {
            EXPECT_EQ(car->devices().control({"model", "stm32", "reply", "normal"}), "OK");
            answering = monotonic_now();
          }
        });
        if (!answering) {
          hold(fault_at, row.seconds);
          EXPECT_EQ(car->devices().control({"model", "stm32", "reply", "normal"}), "OK");
          answering = monotonic_now();
        }
        const std::optional<double> zero = first_zero(car->board_writes(), *answering);
        EXPECT_TRUE(zero && *zero - *answering <= ZERO_WITHIN_S)
            << "answering at " << *answering << "\n"
            << car->devices().control({"model", "stm32", "writes"});
        start_station_again();
        return *answering;
      }
      case Fault::power_cut:
      case Fault::power_cut_server_behind: {
        const bool behind = row.fault == Fault::power_cut_server_behind;
        std::optional<ServerFilesHistory> history;
        if (behind) {
          history.emplace(station().inside(PERSISTENT_FOLDER));
          EXPECT_TRUE(history->ok());
        }
        EXPECT_TRUE(until([&] {
          return live_energy() >= POWER_CUT_AFTER_WH &&
                 (!behind || highest_register_received(transaction(0)) > 0);
        }));
        const double cut_at = monotonic_now();
        EXPECT_TRUE(station().kill_program(true));
        kills.push_back({cut_at, monotonic_now()});
        for (CutTransaction& transaction : cached_transactions(persistent())) {
          transaction.gone = kills.back().gone;
          cut.push_back(std::move(transaction));
        }
        if (behind) {
          std::string restored;
          EXPECT_TRUE(station().cut_persistent_server([&] {
            restored = history->restore(cut_at - SERVER_FILES_BEHIND_S);
            return restored.empty();
          })) << restored;
        }
        EXPECT_TRUE(station().restart_volatile_server());
        start_station_again();
        return cut_at;
      }
      case Fault::stage_silent_past_the_stop:
      case Fault::stage_silent_supervisor_killed: {
        EXPECT_EQ(car->devices().control({"model", "stm32", "reply", "none"}), "OK");
        hold(fault_at, row.fault == Fault::stage_silent_past_the_stop ? STOPPED_INTO_SILENCE_S
                                                                      : KILL_AFTER_S);
        const double sent = monotonic_now();
        if (row.fault == Fault::stage_silent_past_the_stop) {
          stop_station([] {}, row.signal);
        } else {
          EXPECT_TRUE(station().kill_program(false)) << station().output();
          const double gone = monotonic_now();
          EXPECT_LE(gone - sent, STOP_WITHIN_S) << station().output();
          stopped_at = gone;
        }
        // Nothing of the station runs now: the stage is at 0 A, reached within the stop's bound,
        // and stays there (in reset) until the next start takes it.
        const std::optional<double> zero = first_zero(car->board_writes(), fault_at);
        EXPECT_TRUE(zero && *zero - sent <= STOP_WITHIN_S)
            << "signal at " << sent << "\n"
            << car->devices().control({"model", "stm32", "writes"});
        EXPECT_EQ(board_current(), 0);
        EXPECT_EQ(car->devices().control({"model", "stm32", "mode"}), "reset");
        hold(fault_at, row.seconds);
        EXPECT_EQ(car->devices().control({"model", "stm32", "reply", "normal"}), "OK");
        // Still no output: the board in reset answers nothing and drives nothing.
        EXPECT_EQ(board_current(), 0);
        if (row.fault == Fault::stage_silent_supervisor_killed) {
          hold(*stopped_at, NEXT_START_S);
        }
        start_station_again();
        return zero.value_or(sent);
      }
      case Fault::card_full:
        return fill_the_card_until_after_the_cars_end(fault_at);
      case Fault::stores_frozen_station_stopped: {
        const pid_t servers[] = {station().volatile_server_pid(),
                                 station().persistent_server_pid()};
        for (const pid_t server : servers) {
          EXPECT_EQ(dcf::testing::signal_process(server, SIGSTOP), 0);
        }
        {
          const Continues volatile_resumes{servers[0]};
          const Continues persistent_resumes{servers[1]};
          hold(fault_at, row.seconds);
          stop_station([] {});
        }
        start_station_again();
        return fault_at;
      }
    }
    return fault_at;
  }

  // Wh: the highest register that the MeterValues of transaction `id` carried; 0 without one.
  double highest_register_received(std::int64_t id) {
    double highest = 0;
    for (const Json& payload : calls_received(record(), "MeterValues")) {
      if (payload.value("transactionId", Json()) != id) {
        continue;
      }
      for (const Json& value : payload.value("meterValue", Json::array())) {
        for (const Json& sampled : value.value("sampledValue", Json::array())) {
          if (sampled.value("measurand", "Energy.Active.Import.Register") ==
              "Energy.Active.Import.Register") {
            highest = std::max(highest, std::stod(sampled.at("value").get<std::string>()));
          }
        }
      }
    }
    return highest;
  }

  // A power cut, the persistent server's files whole or not.
  bool cut_row() const {
    const Fault fault = GetParam().fault;
    return fault == Fault::power_cut || fault == Fault::power_cut_server_behind;
  }

  // The card full from `fault_at` until after the car's own end, then the row's stop, the card
  // emptied and the station started again. The car's end: the board's zero then.
  double fill_the_card_until_after_the_cars_end(double fault_at) {
    const Row& row = GetParam();
    const std::int64_t first = transaction(0);
    // Through a folder handle: the path through a server's process ends with that server.
    const HeldFolder card_folder(station().inside("/var/run/redis/persistent"));
    KeptFull card(card_folder.path());
    EXPECT_TRUE(card.fill());
    const std::size_t from = station().output().size();
    // The car ends its charge and its stop reaches the central system.
    EXPECT_TRUE(until([&] {
      return !car->summaries().empty() && stop_stamp(record(), first).has_value();
    })) << station().output();
    // Back in idle: a charge whose close the stores refused is owed in the journal (its reserve
    // gave up the room), and while that room is not back no charge starts.
    EXPECT_TRUE(station().wait_for_line("Evse-0", "Switching to state TIdle", PATIENCE, from));
    if (station().output().find("Kept until the store takes it", from) != std::string::npos) {
      EXPECT_TRUE(station().wait_for_line("Evse-0", "No charge starts: the card has no room",
                                          PATIENCE, from))
          << station().output().substr(from);
      // and the central system hears it, though the full store queues nothing.
      EXPECT_TRUE(until([&] {
        const std::vector<std::string> seen = statuses();
        return std::find(seen.begin(), seen.end(), "Unavailable") != seen.end();
      })) << station().output().substr(from);
    }
    const double ended = first_zero(car->board_writes(), fault_at).value_or(fault_at);
    if (row.signal == SIGKILL) {
      const double cut_at = monotonic_now();
      EXPECT_TRUE(station().kill_program(true));
      kills.push_back({cut_at, monotonic_now()});
      // The persistent server dies with the power too, and starts again on what its files hold
      // once the card has room.
      EXPECT_TRUE(station().cut_persistent_server([&] {
        card.empty();
        return true;
      }));
      EXPECT_TRUE(station().restart_volatile_server());
    } else {
      stop_station([] {});
    }
    card.empty();
    EXPECT_TRUE(until([&] {
      return redis(persistent(), {"SET", "write-probe", "1"}).rfind("+OK", 0) == 0;
    })) << redis(persistent(), {"SET", "write-probe", "1"});
    redis(persistent(), {"DEL", "write-probe"});
    start_station_again();
    return ended;
  }

  // The count of the running charge in the live record; 0 without one.
  double live_energy() {
    const std::string energy =
        bulk_text(redis(station().inside(VOLATILE_SOCK), {"HGET", "charge-0:current", "energy"}));
    return energy.empty() ? 0.0 : std::stod(energy);
  }

  // `signal` (SIGTERM unless given) to the station, and its end: every process gone within the
  // stop bound. `meanwhile` runs between reads of its output.
  void stop_station(const std::function<void()>& meanwhile, int signal = SIGTERM) {
    const double sent = monotonic_now();
    ASSERT_EQ(dcf::testing::signal_process(station().pid(), signal), 0);
    std::optional<double> gone;
    while (monotonic_now() - sent < std::chrono::duration<double>(PATIENCE).count()) {
      meanwhile();
      if (!station().read_some()) {
        gone = monotonic_now();
        break;
      }
    }
    ASSERT_TRUE(gone.has_value()) << station().output();
    EXPECT_LE(*gone - sent, STOP_WITHIN_S) << station().output();
    stopped_at = *gone;
    EXPECT_EQ(station().wait(), 0) << station().output();
  }

  void start_station_again() {
    outputs += station().output();
    ASSERT_TRUE(station().start_again());
    ASSERT_TRUE(station().wait_for_line("Evse-0", "Switching to state TIdle", PATIENCE))
        << station().output();
  }

  // The row stops or cuts the station in the first charge.
  bool restarts() const {
    const Fault fault = GetParam().fault;
    return fault == Fault::stage_silent_station_stopped || cut_row() ||
           fault == Fault::stores_frozen_station_stopped ||
           fault == Fault::stage_silent_past_the_stop ||
           fault == Fault::stage_silent_supervisor_killed;
  }

  // The transaction has stopped at the central system, the car's session is over, the car off
  // the cable and the connector Available again.
  bool session_over(std::int64_t id) {
    bool stopped = false;
    for (const Json& event : transaction_events(record(), "stopped")) {
      stopped = stopped || event["id"] == id;
    }
    const std::vector<std::string> seen = statuses();
    return stopped && !car->summaries().empty() &&
           car->devices().control({"model", car->car_module(), "car", "state"}).find("plugged 0") !=
               std::string::npos &&
           !seen.empty() && seen.back() == "Available";
  }

  std::int64_t transaction(std::size_t n) {
    return transaction_events(record(), "started").at(n)["id"].get<std::int64_t>();
  }

  dcf::testing::TempDir central_dir{"fault-then-charge-csms"};
  dcf::testing::TempDir scenarios{"fault-then-charge-cars"};
  std::unique_ptr<CarStation> car;
  std::vector<CutTransaction> cut;
  std::vector<Kill> kills;
  std::string outputs;               // of the runs before a restart
  std::optional<double> stopped_at;  // when the station stopped by the row's SIGTERM was gone
};

#define WAIT(condition) \
  ASSERT_TRUE(until([&] { return condition; })) << #condition << "\n" << station().output()

TEST_P(FaultThenCharge, ZeroAtTheFaultAndTheNextChargeRunsCleanBothBilledAsTheCarCounted) {
  const Row& row = GetParam();
  const double first_loaded = monotonic_now();
  car->load(
      scenarios
          .write("first.json",
                 car_scenario(false, row.fault == Fault::card_full ? CARD_FULL_OWN_END_S : 120.0))
          .string());
  WAIT(transferring(1));
  const std::int64_t first = transaction(0);
  const double fault_at = monotonic_now();
  const double fault_end = make_fault(fault_at);
  ASSERT_FALSE(HasFatalFailure());
  WAIT(session_over(first));
  const Json first_car = car->summaries().at(0);

  const double next_loaded = monotonic_now();
  car->load(scenarios.write("next.json", car_scenario(true)).string());
  WAIT(transaction_events(record(), "stopped").size() >= 2 && !car->summaries().empty());
  const Json next_car = car->summaries().at(0);
  EXPECT_EQ(next_car["ended"], "duration") << next_car.dump();
  const std::int64_t next = transaction(1);
  ASSERT_TRUE(until([&] { return unsettled(persistent(), 2).empty(); }))
      << unsettled(persistent(), 2) << station().output();
  const std::vector<CarStation::BoardWrite> writes = car->board_writes();

  // The zero: on the silent stage's bus within a second of its silence, and taken once it
  // answers (above); at the board within a second of any other fault; after a power cut, the
  // first set-point of the next start. The energy ends there, and the transaction's stop is
  // stamped there: for the silent stage between its silence and its answer (a reset of the stage
  // meanwhile also ends it); for a power cut at the last second the station kept before it.
  double energy_ended_from = fault_at;
  double energy_ended_by = fault_end;
  double uncounted_s = 0;
  if (row.fault == Fault::stage_silent || row.fault == Fault::stage_silent_station_stopped) {
    const std::optional<double> sent =
        first_at_or_after(car->traced(ZERO_CURRENT_REQUEST), fault_at);
    ASSERT_TRUE(sent.has_value()) << station().output();
    EXPECT_LE(*sent - fault_at, ZERO_WITHIN_S);
  } else if (cut_row()) {
    std::optional<int> after_cut;
    for (const CarStation::BoardWrite& write : writes) {
      if (write.reg == "current_set" && write.stamp > fault_end && !after_cut) {
        after_cut = write.value;
      }
    }
    EXPECT_EQ(after_cut, 0) << car->devices().control({"model", "stm32", "writes"});
    // The last sample kept, a sample's interval and a writer's pass before the cut.
    energy_ended_from = fault_end - CUT_LOSES_S - 0.25;
    energy_ended_by = fault_end;
    const std::vector<double> summaries = car->traced("car {");
    uncounted_s = CUT_LOSES_S + (summaries.empty() ? 0 : summaries.front() - fault_end);
  } else if (row.fault == Fault::stage_silent_process_killed) {
    // At the board when the stage answers (taken above), or earlier when the next process resets
    // the silent stage.
    const std::optional<double> zero_at = first_zero(writes, fault_at);
    ASSERT_TRUE(zero_at.has_value()) << car->devices().control({"model", "stm32", "writes"});
    EXPECT_LE(*zero_at - fault_end, ZERO_WITHIN_S);
    energy_ended_from = energy_ended_by = *zero_at;
  } else {
    const std::optional<double> zero_at = first_zero(writes, fault_at);
    ASSERT_TRUE(zero_at.has_value()) << car->devices().control({"model", "stm32", "writes"});
    EXPECT_LE(*zero_at - fault_end, ZERO_WITHIN_S);
    energy_ended_from = energy_ended_by = *zero_at;
  }
  // Current only while a car asks for it: from the fault on nothing but 0 until the next car's
  // pre-charge, and never any current outside a session's demand.
  expect_current_only_on_demand(writes, car->traced("< 27 88"), demand_ends(*car), fault_at);

  // Each charge billed as the car counted it, as the station saved it and as the board delivered
  // it (after a power cut, never above what the board delivered until the cut, nor below it by
  // more than its last second); one start and one stop each, the first stop stamped where its
  // energy ended, the register going on from the first charge to the next.
  if (row.fault == Fault::stage_silent_process_killed) {
    // The car stopped counting at the process's death; the board's output flowed on until its
    // zero, and the dead session is billed for all the board delivered, up to the death as well
    // as after it.
    expect_billed_as_flowed(record(), persistent(), first, first_car,
                            board_energy_wh(writes, first_loaded, energy_ended_by));
  } else {
    expect_billed_as_counted(record(), persistent(), first, first_car, uncounted_s);
  }
  expect_billed_as_counted(record(), persistent(), next, next_car);
  if (restarts()) {
    const double delivered_by = cut_row() ? fault_end : next_loaded;
    expect_billed_as_delivered(
        record(), first,
        board_energy_wh(writes, first_loaded, cut_row() ? fault_end - CUT_LOSES_S : delivered_by),
        board_energy_wh(writes, first_loaded, delivered_by));
  }
  expect_meter_goes_on(record(), first, next);
  if (row.fault == Fault::power_cut_server_behind) {
    // Whatever the persistent server lost: no register the central system had is undercut by
    // the cut transaction's stop or the next start, and the bill falls short of the board by no
    // more than its last second and the whole-Wh cut.
    const double received = highest_register_received(first);
    EXPECT_GT(received, 0);
    for (const Json& event : transaction_events(record(), "stopped")) {
      if (event["id"] == first || event["id"] == next) {
        const char* end = event["id"] == first ? "meter_stop" : "meter_start";
        EXPECT_GE(event[end].get<double>(), std::floor(received)) << event.dump();
      }
      if (event["id"] == first) {
        const double billed =
            event["meter_stop"].get<double>() - event["meter_start"].get<double>();
        EXPECT_GE(billed, board_energy_wh(writes, first_loaded, fault_end - CUT_LOSES_S) - 1.0)
            << event.dump();
      }
    }
  }
  if (row.fault == Fault::stage_silent_station_stopped ||
      row.fault == Fault::stage_silent_past_the_stop) {
    // The stop left before the link closed: booked before the station was gone.
    for (const Json& event : transaction_events(record(), "stopped")) {
      if (event["id"] == first) {
        ASSERT_TRUE(stopped_at.has_value());
        EXPECT_LT(event["t"].get<double>(), *stopped_at) << event.dump();
      }
    }
  }
  const std::optional<double> stopped_at = stop_stamp(record(), first);
  ASSERT_TRUE(stopped_at.has_value());
  const double ended_from = wall_time(energy_ended_from);
  const double ended_by = wall_time(energy_ended_by);
  EXPECT_GE(*stopped_at, std::floor(ended_from)) << "the energy ended from " << ended_from;
  EXPECT_LE(*stopped_at, ended_by + STOP_STAMP_WITHIN_S) << "the energy ended by " << ended_by;
  RunEnd run;
  run.record = record();
  run.cut = cut;
  run.kills = kills;
  expect_each_charge_once(run, persistent(), 2, outputs + station().output());
  // One end message for the cloud of each session.
  for (const Json* session : {&first_car, &next_car}) {
    const std::string id = (*session)["session_id"].get<std::string>();
    EXPECT_TRUE(until([&] { return end_messages(persistent(), id) >= 1; }, 30s)) << id;
    EXPECT_EQ(end_messages(persistent(), id), 1u) << id;
  }

  stop_station([] {});
  if (HasFailure()) {
    ADD_FAILURE() << "The station's output:\n" << outputs << station().output();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultThenCharge, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
