// What a charging connector costs in the emulator: the whole program with one connector charges
// the simulated car, and over a window of its energy transfer the bench takes the processor
// share of the connector's link thread, of its whole charging process and of the device
// simulator, and the rate of the station's DC updates (from the simulator's trace). Run with the
// module answering a DC update at its own pace (the model's default) and at once (what the
// model did before it had a pace of its own); the floor of each share is the same connector
// idle, measured before the car plugs in, and each share is also given as a ratio to it. The
// floor of the stream's pace, in the same window: a bare thread that waits the module's answer
// time back to back (the stream's own wait: each update is sent once the one before is
// answered); the ratio is the station's mean gap between updates over the floor's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/cpu_time.hpp"
#include "bench/paced_stream.hpp"
#include "bench/station_usage.hpp"
#include "sim/comm_module/station_services.hpp"
#include "tests/app/car_station.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using dcf::testing::station::CarStation;

constexpr auto WINDOW = std::chrono::seconds(15);

// Processor seconds so far of the threads of `pid` named `thread`.
double thread_cpu_seconds(pid_t pid, const std::string& thread) {
  double seconds = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (dcf::bench::first_line(task.path().string() + "/comm") != thread) {
      continue;
    }
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0;
    if (schedstat >> ns) {
      seconds += ns / 1e9;
    }
  }
  return seconds;
}

// The lines of the simulator's trace that record a DC update taken from the station.
long dc_updates_traced(const std::string& trace) {
  std::ifstream in(trace);
  long count = 0;
  for (std::string line; std::getline(in, line);) {
    count += line.find(" > 27 63 ") != std::string::npos ? 1 : 0;
  }
  return count;
}

struct Shares {
  double link = 0;  // % of a core
  double process = 0;
  double simulator = 0;
  double updates_per_s = 0;
  dcf::bench::Gaps gaps;        // between the station's updates in the window
  dcf::bench::Gaps floor_gaps;  // between the floor's wake-ups in the window
};

// The shares over one window, reading the program's output meanwhile; with `floor_wait_ms`, the
// floor of the stream's pace waits that long back to back over the same window.
Shares measure(CarStation& car, pid_t evse, long floor_wait_ms = 0) {
  const pid_t simulator = car.devices().pid();
  const std::string trace = car.devices().trace_path();
  const double link_before = thread_cpu_seconds(evse, "SpiAdapter");
  const double process_before = process_cpu_seconds(evse);
  const double simulator_before = process_cpu_seconds(simulator);
  const long updates_before = dc_updates_traced(trace);
  std::unique_ptr<dcf::bench::PacedStamps> floor;
  if (floor_wait_ms > 0) {
    floor = std::make_unique<dcf::bench::PacedStamps>(std::chrono::milliseconds(floor_wait_ms));
  }
  const double first = dcf::bench::monotonic_seconds();
  const auto start = Clock::now();
  while (Clock::now() < start + WINDOW) {
    car.program().read_some();
  }
  const double window = std::chrono::duration<double>(Clock::now() - start).count();
  const std::vector<std::pair<double, double>> span = {{first, dcf::bench::monotonic_seconds()}};
  Shares shares;
  shares.link = 100 * (thread_cpu_seconds(evse, "SpiAdapter") - link_before) / window;
  shares.process = 100 * (process_cpu_seconds(evse) - process_before) / window;
  shares.simulator = 100 * (process_cpu_seconds(simulator) - simulator_before) / window;
  shares.updates_per_s = static_cast<double>(dc_updates_traced(trace) - updates_before) / window;
  shares.gaps = dcf::bench::gaps_within(car.traced("> 27 63"), span);
  if (floor) {
    shares.floor_gaps = dcf::bench::gaps_within(floor->stamps(), span);
  }
  return shares;
}

void BM_ChargingConnector(benchmark::State& state) {
  const long answer_ms = state.range(0);
  for (auto _ : state) {
    CarStation car;
    if (!car.error().empty()) {
      state.SkipWithError(car.error().c_str());
      return;
    }
    car.devices().control(
        {"model", "comm_module", "answer_time", "0x27", "0x63", std::to_string(answer_ms)});
    pid_t evse = -1;
    for (pid_t pid : dcf::bench::station_processes(car.program().pid())) {
      if (dcf::bench::first_line("/proc/" + std::to_string(pid) + "/comm") == "Evse") {
        evse = pid;
      }
    }
    if (evse < 0) {
      state.SkipWithError("no charging process");
      return;
    }
    const Shares idle = measure(car, evse);

    dcf::testing::TempDir dir;
    const std::string path = (dir.path() / "car.json").string();
    std::ofstream(path) << R"({
      "protocol": "ISO", "evcc_id": "0a0b0c0d0e0f", "session_id": "0102030405060708",
      "battery": {"capacity_wh": 40000, "voltage": 400, "initial_soc": 40, "target_soc": 90},
      "limits": {"max_voltage": 450, "max_current": 125, "max_power": 50000},
      "current_demand": 100, "energy_transfer_mode": 2, "plug_in_s": 1, "unplug_s": 1,
      "stop": {"at": "duration", "seconds": 40},
      "cards": [{"uid": "04a23b1c", "phase": "authorization"}]})";
    car.devices().control({"model", "comm_module", "car", "scenario", path});
    const auto patience = Clock::now() + std::chrono::seconds(120);
    while (car.devices().control({"model", "comm_module", "car", "state"}).find("current_demand") ==
           std::string::npos) {
      if (Clock::now() > patience || !car.program().read_some()) {
        state.SkipWithError("the car did not reach its energy transfer");
        return;
      }
    }
    const Shares charging = measure(car, evse, answer_ms);
    if (!car.wait_summaries(1, std::chrono::seconds(120))) {
      state.SkipWithError("the car's session did not end");
      return;
    }
    const dcf::toolbox::Json summary = car.summaries().front();
    state.counters["answer_ms"] = static_cast<double>(answer_ms);
    state.counters["dc_updates_per_s"] = charging.updates_per_s;
    state.counters["gap_p99_ms"] = summary["gap_p99_ms"].get<double>();
    state.counters["largest_gap_ms"] = summary["largest_gap_ms"].get<double>();
    state.counters["link_cpu_percent"] = charging.link;
    state.counters["link_idle_ratio"] = idle.link > 0 ? charging.link / idle.link : 0;
    state.counters["evse_cpu_percent"] = charging.process;
    state.counters["evse_idle_ratio"] = idle.process > 0 ? charging.process / idle.process : 0;
    state.counters["simulator_cpu_percent"] = charging.simulator;
    state.counters["simulator_idle_ratio"] =
        idle.simulator > 0 ? charging.simulator / idle.simulator : 0;
    state.counters["broken_limits"] = static_cast<double>(summary["broken_limits"].size());
    state.counters["mean_gap_ms"] = charging.gaps.mean_s() * 1000;
    // The module answering at once has no wait to floor the pace with.
    if (charging.floor_gaps.count > 0) {
      state.counters["floor_mean_gap_ms"] = charging.floor_gaps.mean_s() * 1000;
      state.counters["floor_ratio"] = charging.gaps.mean_s() / charging.floor_gaps.mean_s();
    }
  }
}
BENCHMARK(BM_ChargingConnector)
    ->Arg(dcf::sim::StationModuleModel::DEFAULT_DC_UPDATE_MS)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
