// The whole station's cloud link, two connectors online at the hub simulator, in the emulator
// environment (the program as the whole-program tests run it, in its own namespace, on the
// device simulator's two modules and reader):
// - the memory and idle processor share of the station's processes with the link on and off;
// - a simple command's round trip ("currentcharge") at the 99th percentile, as a multiple of the
//   simulator's bare round trip (a device of our own answering at once);
// - the 99th percentile of the gaps between the station's DC updates to the car during a flood
//   of method calls, as a ratio to a charge without it;
// - the time from a charge message's enqueue to the hub's record, as a multiple of the 1 s pass
//   of the drain loop.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/hub_device.hpp"
#include "bench/station_usage.hpp"
#include "tests/app/cloud_station.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/hub_simulator.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace dcf::testing::station;
using namespace dcf::bench;
using dcf::toolbox::Json;

constexpr auto SETTLE = std::chrono::seconds(5);   // after idle, before the CPU window
constexpr auto WINDOW = std::chrono::seconds(20);  // the idle CPU window
constexpr int CALLS = 300;                         // round trips measured, each side
constexpr int FLOOD = 100;                         // calls in flight at once during the flood
constexpr const char* PERSISTENT = "/var/run/redis/persistent/redis-server.sock";
constexpr const char* CARD = "04a23b1c";

// The nearest-rank 99th percentile.
double p99(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank - 1),
                   values.end());
  return values[rank - 1];
}

// The station with both connectors idle, the car's card registered and, with `link`, both
// devices online at the hub simulator; without, no hub is named.
struct CloudStation {
  explicit CloudStation(bool link) : devices(two_connector_models()) {
    StationSetup setup = link ? cloud_setup(devices.dir(), ca.dir.path().string())
                              : resources_setup("config_static_two_connectors.cfg", devices.dir());
    setup.stored = {{"cfg:RFID.antenna_gain", "4"}};
    station = std::make_unique<Station>(setup);
    error = station->error();
    if (!error.empty()) {
      return;
    }
    redis(station->inside(PERSISTENT),
          {"HSET", std::string("registered_rfid:") + CARD, "tag_id", CARD, "tag_name", "Bench",
           "reg_timestamp", "2024-05-01 10:20:30"});
    for (const char* conn : {"0", "1"}) {
      if (!station->wait_for_line(std::string("Evse-") + conn, "Switching to state TIdle",
                                  std::chrono::seconds(60))) {
        error = "a connector did not reach idle";
        return;
      }
      if (link && !station->wait_for_line(
                      "CloudIoTHandler", std::string("start_cloud| client(") + conn + ") connected",
                      std::chrono::seconds(60))) {
        error = "a device did not come online";
        return;
      }
    }
  }
  ~CloudStation() {
    if (station && station->pid() > 0) {
      dcf::testing::signal_process(station->pid(), SIGTERM);
      station->wait();
    }
  }

  // Reads the program's output in a thread of its own while `work` runs (a full pipe would
  // stall the program); `work` must not read the output.
  template <typename Work>
  auto reading_output(Work work) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      while (!stop && station->read_some()) {
      }
    });
    struct Join {
      std::atomic<bool>& stop;
      std::thread& reader;
      ~Join() {
        stop = true;
        reader.join();
      }
    } join{stop, reader};
    return work();
  }

  // One "runcommand" of `payload` on connector `conn`'s device; its status, -1 without answer.
  int call(int conn, const std::string& payload) const {
    std::istringstream lines(station->hub_control(
        {"call", cloud_devices().at(static_cast<std::size_t>(conn)), "runcommand", payload, "30"}));
    std::string line;
    std::getline(lines, line);
    const Json answer = dcf::toolbox::parse_json(line.empty() ? "null" : line);
    return answer.is_object() ? answer.value("status", -1) : -1;
  }

  // A charge of `car` (scenario text) on connector 0 to its end; the car's summary of it.
  Json charge(const std::string& car) {
    dcf::testing::TempDir dir;
    const std::string path = dir.write("car.json", car).string();
    devices.control({"model", "comm_module", "car", "scenario", path});
    const auto deadline = Clock::now() + std::chrono::seconds(300);
    while (Clock::now() < deadline && station->read_some()) {
      std::istringstream lines(devices.control({"model", "comm_module", "car", "summary"}));
      std::string line;
      if (std::getline(lines, line) && !line.empty() &&
          devices.control({"model", "comm_module", "car", "state"}).find("plugged 0") !=
              std::string::npos) {
        return dcf::toolbox::parse_json(line);
      }
    }
    return Json();
  }

  dcf::testing::TestCa ca;
  dcf::testing::DeviceSimulator devices;
  std::unique_ptr<Station> station;
  std::string error;
};

void BM_IdleStation(benchmark::State& state) {
  const bool link = state.range(0) != 0;
  for (auto _ : state) {
    CloudStation cs(link);
    if (!cs.error.empty()) {
      state.SkipWithError(cs.error.c_str());
      return;
    }
    const auto read_until = [&](Clock::time_point until) {
      while (Clock::now() < until) {
        cs.station->read_some();
      }
    };
    read_until(Clock::now() + SETTLE);
    const std::vector<pid_t> processes = station_processes(cs.station->pid());
    long long ticks_before = 0;
    for (const pid_t pid : processes) {
      ticks_before += cpu_ticks(pid);
    }
    const auto window_start = Clock::now();
    read_until(window_start + WINDOW);
    long long ticks_after = 0;
    long long pss = 0;
    long long rss = 0;
    for (const pid_t pid : processes) {
      ticks_after += cpu_ticks(pid);
      pss += pss_kb(pid);
      rss += rss_kb(pid);
    }
    const double window = std::chrono::duration<double>(Clock::now() - window_start).count();
    const double cpu_seconds = static_cast<double>(ticks_after - ticks_before) /
                               static_cast<double>(::sysconf(_SC_CLK_TCK));
    state.counters["idle_cpu_percent_of_a_core"] = 100.0 * cpu_seconds / window;
    state.counters["pss_mib"] = static_cast<double>(pss) / 1024.0;
    state.counters["rss_mib"] = static_cast<double>(rss) / 1024.0;
    state.counters["processes"] = static_cast<double>(processes.size());
  }
}
BENCHMARK(BM_IdleStation)
    ->ArgName("cloud_link")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_CommandRoundTripP99(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> bare;
    {
      HubDevice floor;
      std::atomic<bool> stop{false};
      std::thread responder([&] { floor.answer_methods(stop); });
      for (int i = 0; i < CALLS; ++i) {
        const auto began = Clock::now();
        floor.hub.call("bench", "runcommand", R"({"method": "currentcharge"})", 10);
        bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
      }
      stop = true;
      responder.join();
    }
    CloudStation cs(true);
    if (!cs.error.empty()) {
      state.SkipWithError(cs.error.c_str());
      return;
    }
    std::vector<double> station;
    const bool answered = cs.reading_output([&] {
      for (int i = 0; i < CALLS; ++i) {
        const auto began = Clock::now();
        if (cs.call(i % 2, R"({"method": "currentcharge"})") != 200) {
          return false;
        }
        station.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
      }
      return true;
    });
    if (!answered) {
      state.SkipWithError("a call was not answered 200");
      return;
    }
    state.counters["station_p99_ms"] = p99(station);
    state.counters["bare_p99_ms"] = p99(bare);
    state.counters["p99_ratio"] = p99(station) / p99(bare);
  }
}
BENCHMARK(BM_CommandRoundTripP99)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Seconds since the epoch of a UTC stamp "YYYY-MM-DD?HH:MM:SS?mmm" (the log's and the hub's).
double utc_seconds(const std::string& stamp) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(stamp.c_str(), "%d-%d-%d%*c%d:%d:%d%*c%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    return NAN;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(::timegm(&tm)) + ms / 1000.0;
}

// The stamps of the enqueue lines of connector 0's charge messages, in order.
std::vector<double> enqueue_stamps(const std::string& output) {
  std::vector<double> stamps;
  static const std::regex line(
      R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) \[\d+\]\[INFO\]\[(Start|End)ChargeCommand\]\[[^\]]*\]: )"
      R"(Enqueuing connector 0 command)");
  for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it) {
    stamps.push_back(utc_seconds((*it)[1]));
  }
  return stamps;
}

// A charge of 30 s of current demand.
constexpr const char* CAR = R"({
  "protocol": "ISO", "evcc_id": "0a0b0c0d0e0f", "session_id": "0102030405060708",
  "battery": {"capacity_wh": 100000, "voltage": 400, "initial_soc": 20, "target_soc": 90},
  "limits": {"max_voltage": 450, "max_current": 125, "max_power": 50000},
  "current_demand": 100, "energy_transfer_mode": 2, "plug_in_s": 1, "unplug_s": 1,
  "stop": {"at": "duration", "seconds": 30},
  "cards": [{"uid": "04a23b1c", "phase": "authorization"}]})";

void BM_ChargeDuringAMethodFlood(benchmark::State& state) {
  for (auto _ : state) {
    CloudStation cs(true);
    if (!cs.error.empty()) {
      state.SkipWithError(cs.error.c_str());
      return;
    }
    const Json quiet = cs.charge(CAR);
    // The same charge again, with FLOOD calls in flight from current demand to its end.
    std::atomic<bool> charging{true};
    std::atomic<int> refused{0};
    std::atomic<int> calls{0};
    std::thread flood([&] {
      while (charging && cs.devices.control({"model", "comm_module", "car", "state"})
                                 .find("phase current_demand") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      while (charging) {
        std::vector<std::future<int>> batch;
        for (int i = 0; i < FLOOD; ++i) {
          batch.push_back(std::async(std::launch::async,
                                     [&] { return cs.call(0, R"({"method": "currentcharge"})"); }));
        }
        for (auto& call : batch) {
          const int status = call.get();
          ++calls;
          refused += status == 503 ? 1 : 0;
        }
      }
    });
    const Json flooded = cs.charge(CAR);
    charging = false;
    cs.reading_output([&] {
      flood.join();
      return 0;
    });
    if (!quiet.is_object() || !flooded.is_object()) {
      state.SkipWithError("a charge did not end");
      return;
    }
    state.counters["quiet_gap_p99_ms"] = quiet["gap_p99_ms"].get<double>();
    state.counters["flood_gap_p99_ms"] = flooded["gap_p99_ms"].get<double>();
    state.counters["gap_p99_ratio"] =
        flooded["gap_p99_ms"].get<double>() / quiet["gap_p99_ms"].get<double>();
    state.counters["flood_calls"] = calls.load();
    state.counters["flood_refused_503"] = refused.load();
    state.counters["flood_broken_limits"] = static_cast<double>(flooded["broken_limits"].size());

    // Enqueue to the hub's record of each charge message, in passes of the 1 s drain loop. The
    // last one may still be on its way (a pass slips on a busy machine), and so may the line
    // that enqueued it: both are waited for, with a patience in time.
    std::vector<Json> messages;
    std::vector<double> enqueued;
    const auto patience = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      messages.clear();
      std::istringstream lines(cs.station->hub_control({"messages", cloud_devices()[0]}));
      for (std::string line; std::getline(lines, line);) {
        const Json record = dcf::toolbox::parse_json(line);
        const Json body = dcf::toolbox::parse_json(record["body"].get<std::string>());
        if (body.is_object() && body.contains("method")) {
          messages.push_back(record);
        }
      }
      if (messages.size() >= 4) {  // the whole output is searched only then
        enqueued = enqueue_stamps(cs.station->output());
      }
      if (enqueued.size() >= 4 || Clock::now() >= patience || !cs.station->read_some()) {
        break;
      }
    }
    enqueued = enqueue_stamps(cs.station->output());
    if (messages.size() != 4 || enqueued.size() != 4) {
      const std::string counts = "not every charge message was enqueued and delivered once (" +
                                 std::to_string(enqueued.size()) + " enqueued, " +
                                 std::to_string(messages.size()) + " at the hub, of 4)";
      state.SkipWithError(counts.c_str());
      return;
    }
    double largest = 0;
    double sum = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const double took = utc_seconds(messages[i]["time"].get<std::string>()) - enqueued[i];
      largest = std::max(largest, took);
      sum += took;
    }
    state.counters["enqueue_to_hub_mean_passes"] = sum / 4;
    state.counters["enqueue_to_hub_largest_passes"] = largest;
  }
}
BENCHMARK(BM_ChargeDuringAMethodFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
