// The whole station with two connectors in the emulator environment, as scripts/run starts it (the
// program in its own namespace with every service on: the device simulator's two modules and
// reader, the IoT hub's brokers, the scripted central system, the Bluetooth bus with the fake
// BlueZ; the board settled): the time
// from the program's start to both connectors idle, the processor time of all of the station's
// processes while both stay idle (as a share of one core), their memory (proportional set size,
// so that pages shared between the forked processes count once), and the time from SIGTERM to
// the program's end. The device simulator and the Redis servers are not the station's and do not
// count. The idle share is also given over that of the idle floor (bench/idle_floor.hpp), run in
// the same window.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/cpu_time.hpp"
#include "bench/idle_floor.hpp"
#include "bench/station_usage.hpp"
#include "tests/app/cloud_station.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/test_ca.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace dcf::testing::station;
using namespace dcf::bench;

constexpr auto SETTLE = std::chrono::seconds(5);   // after idle, before the CPU window
constexpr auto WINDOW = std::chrono::seconds(20);  // the idle CPU window

void BM_TwoConnectorStation(benchmark::State& state) {
  for (auto _ : state) {
    dcf::testing::DeviceSimulator devices(two_connector_models());
    const dcf::testing::TestCa ca;
    const dcf::testing::TempDir central("dcf-bench-csms");
    Station station(
        every_service_setup(devices.dir(), ca.dir.path().string(), central.path().string()));
    const auto started = Clock::now();
    if (const std::string error = both_connectors_idle(station); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    const double start_to_idle = std::chrono::duration<double>(Clock::now() - started).count();

    read_until(station, Clock::now() + SETTLE);
    const pid_t floor = start_idle_floor();
    read_until(station, Clock::now() + std::chrono::seconds(1));  // the floor's threads are all up
    std::vector<pid_t> processes = station_processes(station.pid());
    double run_before = 0;
    for (pid_t pid : processes) {
      run_before += process_cpu_seconds(pid);
    }
    const double floor_before = process_cpu_seconds(floor);
    const auto window_start = Clock::now();
    read_until(station, window_start + WINDOW);
    double run_after = 0;
    long long pss = 0;
    for (pid_t pid : processes) {
      run_after += process_cpu_seconds(pid);
      pss += pss_kb(pid);
    }
    const double floor_after = process_cpu_seconds(floor);
    const double window = std::chrono::duration<double>(Clock::now() - window_start).count();
    dcf::testing::signal_process(floor, SIGKILL);
    ::waitpid(floor, nullptr, 0);
    const double cpu_seconds = run_after - run_before;
    const double floor_seconds = floor_after - floor_before;

    const auto signalled = Clock::now();
    dcf::testing::signal_process(station.pid(), SIGTERM);
    const int status = station.wait();
    const double stop_to_exit = std::chrono::duration<double>(Clock::now() - signalled).count();
    if (status != 0) {
      state.SkipWithError("the station did not end with exit status 0");
      return;
    }
    state.counters["start_to_idle_s"] = start_to_idle;
    state.counters["idle_cpu_percent_of_a_core"] = 100.0 * cpu_seconds / window;
    state.counters["idle_floor_cpu_percent_of_a_core"] = 100.0 * floor_seconds / window;
    state.counters["idle_cpu_ratio"] = floor_seconds > 0 ? cpu_seconds / floor_seconds : 0;
    state.counters["processes"] = static_cast<double>(processes.size());
    state.counters["pss_mib"] = static_cast<double>(pss) / 1024.0;
    state.counters["sigterm_to_exit_s"] = stop_to_exit;
  }
}

BENCHMARK(BM_TwoConnectorStation)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
