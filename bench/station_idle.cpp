// The idle cost of the whole station as scripts/run lays it out: two connectors, every service on
// (the IoT hub's brokers, the scripted central system, the Bluetooth bus with the fake BlueZ), no
// car, the board settled. Measured over one window once both connectors are idle and the first
// passes of the periodic work are over: the processor time of the station's processes (the
// program and its forked children; the simulators and servers beside it do not count) as a share
// of one core, and the wake-ups of every thread.
//
// The floor, run in the same window on the same machine: one process whose threads do nothing
// but sleep at the periods at which the station's threads are paced while it is idle
// (bench/idle_floor.hpp), so the ratio is what the station's threads cost beyond waking when
// they must. Per thread the program prints its wake-ups a second beside the floor's.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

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

// After both connectors are idle: the cloud links connect, the central system's boot and the
// first smart-charging pass (30 s after the start) are over.
constexpr auto SETTLE = std::chrono::seconds(40);
// The measured window: DCF_IDLE_WINDOW_S seconds, 30 unless given.
std::chrono::seconds window_length() {
  const char* given = std::getenv("DCF_IDLE_WINDOW_S");
  const long seconds = given != nullptr ? std::strtol(given, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 30);
}

// One thread of a process as /proc shows it.
struct ThreadSample {
  std::string process;
  std::string thread;
  double run_s = 0;        // time on a processor so far
  long long switches = 0;  // voluntary and involuntary context switches so far
};

std::map<long, ThreadSample> sample(const std::vector<pid_t>& processes) {
  std::map<long, ThreadSample> found;
  for (pid_t pid : processes) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string process = first_line(proc + "/comm");
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
      ThreadSample s;
      s.process = process;
      s.thread = first_line(task.path().string() + "/comm");
      std::ifstream schedstat(task.path() / "schedstat");
      double ns = 0;
      if (!(schedstat >> ns)) {
        continue;
      }
      s.run_s = ns / 1e9;
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
          s.switches += std::stoll(line.substr(line.find(':') + 1));
        }
      }
      found[std::stol(task.path().filename().string())] = s;
    }
  }
  return found;
}

// What each thread did between two samples, summed over the threads of one name in processes
// of one name.
struct Usage {
  double run_s = 0;
  long long switches = 0;
  int threads = 0;
};
using UsageTable = std::map<std::pair<std::string, std::string>, Usage>;

UsageTable difference(const std::map<long, ThreadSample>& before,
                      const std::map<long, ThreadSample>& after) {
  UsageTable table;
  for (const auto& [tid, now] : after) {
    ThreadSample then{};
    if (const auto found = before.find(tid); found != before.end()) {
      then = found->second;
    }
    Usage& usage = table[{now.process, now.thread}];
    usage.run_s += now.run_s - then.run_s;
    usage.switches += now.switches - then.switches;
    ++usage.threads;
  }
  return table;
}

double total_run_s(const UsageTable& table) {
  double sum = 0;
  for (const auto& [key, usage] : table) {
    sum += usage.run_s;
  }
  return sum;
}

long long total_switches(const UsageTable& table) {
  long long sum = 0;
  for (const auto& [key, usage] : table) {
    sum += usage.switches;
  }
  return sum;
}

// The station's own processes: the program and the children it forked, which run its image; the
// servers, simulators and tools it was started beside or runs do not count.
std::vector<pid_t> program_processes(pid_t root) {
  std::vector<pid_t> own;
  std::error_code ec;
  const auto program = std::filesystem::canonical(DCF_PROGRAM, ec);
  for (pid_t pid : station_processes(root)) {
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe == program) {
      own.push_back(pid);
    }
  }
  return own;
}

void print_table(const char* title, const UsageTable& table, double window_s) {
  std::vector<std::pair<std::pair<std::string, std::string>, Usage>> rows(table.begin(),
                                                                          table.end());
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.second.switches > b.second.switches; });
  std::printf("%s (wake-ups a second, share of one core in %%):\n", title);
  for (const auto& [key, usage] : rows) {
    std::printf("  %-16s %-16s x%-3d %8.1f /s %8.3f %%\n", key.first.c_str(), key.second.c_str(),
                usage.threads, static_cast<double>(usage.switches) / window_s,
                100.0 * usage.run_s / window_s);
  }
}

void BM_IdleStation(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> models = two_connector_models();
    models.push_back("modem");
    dcf::testing::DeviceSimulator devices(models);
    dcf::testing::TestCa ca;
    dcf::testing::TempDir central_dir{"dcf-idle-csms"};
    Station station(
        every_service_setup(devices.dir(), ca.dir.path().string(), central_dir.path().string()));
    if (const std::string error = both_connectors_idle(station); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    read_until(station, Clock::now() + SETTLE);
    const pid_t floor = start_idle_floor();
    read_until(station, Clock::now() + std::chrono::seconds(1));  // the floor's threads are all up
    const std::vector<pid_t> processes = program_processes(station.pid());
    const auto station_before = sample(processes);
    const auto floor_before = sample({floor});
    const auto window_start = Clock::now();
    read_until(station, window_start + window_length());
    const auto station_after = sample(processes);
    const auto floor_after = sample({floor});
    const double window = std::chrono::duration<double>(Clock::now() - window_start).count();
    dcf::testing::signal_process(floor, SIGKILL);
    ::waitpid(floor, nullptr, 0);

    const UsageTable station_usage = difference(station_before, station_after);
    const UsageTable floor_usage = difference(floor_before, floor_after);
    print_table("station", station_usage, window);
    print_table("floor", floor_usage, window);
    const double station_percent = 100.0 * total_run_s(station_usage) / window;
    const double floor_percent = 100.0 * total_run_s(floor_usage) / window;
    state.counters["station_cpu_percent_of_a_core"] = station_percent;
    state.counters["floor_cpu_percent_of_a_core"] = floor_percent;
    state.counters["floor_ratio"] = floor_percent > 0 ? station_percent / floor_percent : 0;
    state.counters["station_wakeups_per_s"] =
        static_cast<double>(total_switches(station_usage)) / window;
    state.counters["floor_wakeups_per_s"] =
        static_cast<double>(total_switches(floor_usage)) / window;
    state.counters["processes"] = static_cast<double>(processes.size());
    state.counters["threads"] = static_cast<double>(station_after.size());
    state.counters["load_1min"] = [] {
      double load = 0;
      std::ifstream("/proc/loadavg") >> load;
      return load;
    }();

    dcf::testing::signal_process(station.pid(), SIGTERM);
    if (station.wait() != 0) {
      state.SkipWithError("the station did not end with exit status 0");
      return;
    }
  }
}
BENCHMARK(BM_IdleStation)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
