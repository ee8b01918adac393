// The connection listing of the network manager: parsing nmcli's terse listing of 50 profiles
// against a plain split of the same text into lines, and one listing call through the nmcli
// stand-in (spawn, capture, parse) against a bare spawn of the stand-in with the same arguments
// and locale whose output is read to its end, the two alternated in one loop so that load on the
// machine weighs on both alike. The stand-in's start dominates the wall time of both, which is the
// same within the noise of a busy machine (the counter wall_over_bare); the counter ratio is the
// CPU time this process spends on the call over what it spends on the bare spawn.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/cpu_time.hpp"
#include "bench/floor.hpp"
#include "log/logger.hpp"
#include "network/utils.hpp"
#include "tests/fixtures/temp_dir.hpp"

extern char** environ;

namespace {

std::string listing(int profiles) {
  std::string text;
  for (int i = 0; i < profiles; ++i) {
    text += "Profile\\:" + std::to_string(i) + " office:2b1c7c0e-8a5f-4d4e-9f3a-0000000000" +
            std::to_string(10 + i) + ":" +
            (i % 3 == 0   ? "eth0"
             : i % 3 == 1 ? "wlan0"
                          : "") +
            ":" + (i % 2 == 0 ? "activated" : "") + "\n";
  }
  return text;
}

void BM_ParseListing50(benchmark::State& state) {
  const std::string text = listing(50);
  dcf::log::Logger& log = dcf::log::get_logger("bench");
  for (auto _ : state) {
    auto connections = dcf::network::parse_nmcli_connections(text, std::nullopt, std::nullopt, log);
    benchmark::DoNotOptimize(connections);
  }
}
BENCHMARK(BM_ParseListing50);

void BM_SplitLines50(benchmark::State& state) {
  const std::string text = listing(50);
  for (auto _ : state) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.emplace_back(text, start, end - start);
    }
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_SplitLines50);

// The stand-in first on PATH, with a state of 50 profiles.
struct StandIn {
  StandIn() : dir("dcf-bench-nmcli") {
    std::string profiles;
    for (int i = 0; i < 50; ++i) {
      profiles += std::string(i ? "," : "") + R"({"name": "Profile:)" + std::to_string(i) +
                  R"(", "uuid": "u)" + std::to_string(i) +
                  R"(", "type": "802-3-ethernet", "device": "eth0", "state": "activated",)" +
                  R"( "properties": {}, "secrets": {}})";
    }
    dir.write("nmcli.json",
              R"({"profiles": [)" + profiles + R"(], "devices": {}, "scan": "", "knobs": []})");
    ::setenv("DCF_SIM_STATE", dir.path().c_str(), 1);
    const std::string path = std::string(DCF_SOURCE_DIR) + "/sim/bin:" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
  }
  dcf::testing::TempDir dir;
};

// The environment of this process with the locale the listing call sets.
std::vector<std::string> environment_with_locale() {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "LC_ALL=", 7) != 0) {
      variables.emplace_back(*entry);
    }
  }
  variables.emplace_back("LC_ALL=C.UTF-8");
  return variables;
}

// One spawn of the stand-in with the listing's arguments, its output read to its end through a
// pipe, and its end waited for; false when it could not be started.
bool bare_listing(char** env) {
  const char* argv[] = {"nmcli",      "-t",   "-f",   "NAME,UUID,DEVICE,STATE",
                        "connection", "show", nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const bool started =
      ::posix_spawnp(&pid, "nmcli", &actions, nullptr, const_cast<char**>(argv), env) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char buffer[4096];
  while (started && ::read(out[0], buffer, sizeof buffer) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  return started && ::waitpid(pid, &status, 0) == pid;
}

void BM_Paired_ListingCallThroughStandIn(benchmark::State& state) {
  static StandIn stand_in;
  dcf::log::Logger& log = dcf::log::get_logger("bench");
  dcf::network::NetworkUtils nu(log);
  std::vector<std::string> variables = environment_with_locale();
  std::vector<char*> env;
  for (std::string& variable : variables) {
    env.push_back(variable.data());
  }
  env.push_back(nullptr);
  bool failed = false;
  std::size_t listed = 50;
  using Clock = std::chrono::steady_clock;
  Clock::duration bare_wall{};
  Clock::duration call_wall{};
  double bare_cpu = 0;
  double call_cpu = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const double c0 = process_cpu_seconds();
    failed = failed || !bare_listing(env.data());
    const auto t1 = Clock::now();
    const double c1 = process_cpu_seconds();
    const std::size_t n = nu.get_nmcli_connections().size();
    const auto t2 = Clock::now();
    const double c2 = process_cpu_seconds();
    listed = n != 50 ? n : listed;
    bare_wall += t1 - t0;
    call_wall += t2 - t1;
    bare_cpu += c1 - c0;
    call_cpu += c2 - c1;
  }
  if (failed) {
    state.SkipWithError("the bare spawn failed");
  } else if (listed != 50) {
    state.SkipWithError("the stand-in did not list 50 profiles");
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ratio"] = call_cpu / bare_cpu;
  state.counters["wall_over_bare"] =
      static_cast<double>(call_wall.count()) / static_cast<double>(bare_wall.count());
  state.counters["bare_ms"] = std::chrono::duration<double, std::milli>(bare_wall).count() / n;
  state.counters["bare_cpu_ms"] = 1e3 * bare_cpu / n;
  state.counters["call_cpu_ms"] = 1e3 * call_cpu / n;
}
BENCHMARK(BM_Paired_ListingCallThroughStandIn)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

DCF_BENCH_FLOOR(BM_ParseListing50, BM_SplitLines50);

}  // namespace
