// What a charging connector costs in the emulator: the whole program with one connector charges
// the simulated car, and over a window of its energy transfer the bench takes the processor
// share of the connector's link thread, of its whole charging process and of the device
// simulator, and the rate of the station's DC updates (from the simulator's trace). Run with the
// module answering a DC update at its own pace (the model's default) and at once (what the
// model did before it had a pace of its own); the floor is the same connector idle, measured
// before the car plugs in: each share is also given as a ratio to it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/cpu_time.hpp"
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
};

// The shares over one window, reading the program's output meanwhile.
Shares measure(CarStation& car, pid_t evse) {
  const pid_t simulator = car.devices().pid();
  const std::string trace = car.devices().trace_path();
  const double link_before = thread_cpu_seconds(evse, "SpiAdapter");
  const double process_before = process_cpu_seconds(evse);
  const double simulator_before = process_cpu_seconds(simulator);
  const long updates_before = dc_updates_traced(trace);
  const auto start = Clock::now();
  while (Clock::now() < start + WINDOW) {
    car.program().read_some();
  }
  const double window = std::chrono::duration<double>(Clock::now() - start).count();
  Shares shares;
  shares.link = 100 * (thread_cpu_seconds(evse, "SpiAdapter") - link_before) / window;
  shares.process = 100 * (process_cpu_seconds(evse) - process_before) / window;
  shares.simulator = 100 * (process_cpu_seconds(simulator) - simulator_before) / window;
  shares.updates_per_s = static_cast<double>(dc_updates_traced(trace) - updates_before) / window;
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
    const Shares charging = measure(car, evse);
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
    state.counters["link_ratio_to_idle"] = idle.link > 0 ? charging.link / idle.link : 0;
    state.counters["evse_cpu_percent"] = charging.process;
    state.counters["evse_ratio_to_idle"] = idle.process > 0 ? charging.process / idle.process : 0;
    state.counters["simulator_cpu_percent"] = charging.simulator;
    state.counters["simulator_ratio_to_idle"] =
        idle.simulator > 0 ? charging.simulator / idle.simulator : 0;
    state.counters["broken_limits"] = static_cast<double>(summary["broken_limits"].size());
  }
}
BENCHMARK(BM_ChargingConnector)
    ->Arg(dcf::sim::StationModuleModel::DEFAULT_DC_UPDATE_MS)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
