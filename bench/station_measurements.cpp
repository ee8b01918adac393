// The whole station with two connectors in the emulator environment, as scripts/run starts it (the
// program in its own namespace with every service on: the device simulator's two modules and
// reader, the IoT hub's brokers, the scripted central system, the Bluetooth bus with the fake
// BlueZ; the board settled): the time
// from the program's start to both connectors idle, the processor time of all of the station's
// processes while both stay idle (as a share of one core), their memory (proportional set size,
// so that pages shared between the forked processes count once), and the time from SIGTERM to
// the program's end. The device simulator and the Redis servers are not the station's and do not
// count.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/station_usage.hpp"
#include "tests/app/cloud_station.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/device_simulator.hpp"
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
    std::vector<pid_t> processes = station_processes(station.pid());
    long long ticks_before = 0;
    for (pid_t pid : processes) {
      ticks_before += cpu_ticks(pid);
    }
    const auto window_start = Clock::now();
    read_until(station, window_start + WINDOW);
    long long ticks_after = 0;
    long long pss = 0;
    for (pid_t pid : processes) {
      ticks_after += cpu_ticks(pid);
      pss += pss_kb(pid);
    }
    const double window = std::chrono::duration<double>(Clock::now() - window_start).count();
    const double cpu_seconds = static_cast<double>(ticks_after - ticks_before) /
                               static_cast<double>(::sysconf(_SC_CLK_TCK));

    const auto signalled = Clock::now();
    ::kill(station.pid(), SIGTERM);
    const int status = station.wait();
    const double stop_to_exit = std::chrono::duration<double>(Clock::now() - signalled).count();
    if (status != 0) {
      state.SkipWithError("the station did not end with exit status 0");
      return;
    }
    state.counters["start_to_idle_s"] = start_to_idle;
    state.counters["idle_cpu_percent_of_a_core"] = 100.0 * cpu_seconds / window;
    state.counters["processes"] = static_cast<double>(processes.size());
    state.counters["pss_mib"] = static_cast<double>(pss) / 1024.0;
    state.counters["sigterm_to_exit_s"] = stop_to_exit;
  }
}

BENCHMARK(BM_TwoConnectorStation)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
