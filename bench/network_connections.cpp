// The connection listing of the network manager: parsing nmcli's terse listing of 50 profiles
// against a plain split of the same text into lines, and one listing call through the nmcli
// stand-in (spawn, capture, parse) against a bare spawn of the stand-in with the same arguments.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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

void BM_ListingCallThroughStandIn(benchmark::State& state) {
  static StandIn stand_in;
  dcf::log::Logger& log = dcf::log::get_logger("bench");
  dcf::network::NetworkUtils nu(log);
  for (auto _ : state) {
    auto connections = nu.get_nmcli_connections();
    if (connections.size() != 50) {
      state.SkipWithError("the stand-in did not list 50 profiles");
    }
  }
}
BENCHMARK(BM_ListingCallThroughStandIn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareSpawnOfStandIn(benchmark::State& state) {
  static StandIn stand_in;
  const char* argv[] = {"nmcli",      "-t",   "-f",   "NAME,UUID,DEVICE,STATE",
                        "connection", "show", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "nmcli", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_BareSpawnOfStandIn)->Unit(benchmark::kMillisecond)->UseRealTime();

DCF_BENCH_FLOOR(BM_ParseListing50, BM_SplitLines50);
DCF_BENCH_FLOOR(BM_ListingCallThroughStandIn, BM_BareSpawnOfStandIn);

}  // namespace
