// One Ethernet reset of the network manager against the stand-in nmcli (sim/bin, with its sudo),
// against as many bare spawns of the stand-in (its read-only "device show") as the reset ran
// commands.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/floor.hpp"
#include "log/log_handler.hpp"
#include "network/network.hpp"
#include "network/settings.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/src/config/station_store.hpp"

extern char** environ;

namespace {

// The stand-ins first on PATH, a state folder, a /sys with a link on eth0, the store, the manager.
struct World {
  World() : dir("dcf-bench-reset") {
    ::setenv("DCF_SIM_STATE", (dir / "state").c_str(), 1);
    const std::string path = std::string(DCF_SOURCE_DIR) + "/sim/bin:" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    dir.write("sys/class/net/eth0/flags", "0x1003\n");
    dir.write("sys/class/net/eth0/operstate", "up\n");
    dcf::network::set_fs_root(dir.path());
    auto& store = dcf::morlan::config::testing::station_store();
    dcf::testing::RedisPair::get().flush_all();
    store.initialize();
    for (const char* name : {"Network", "ConfigHandler"}) {
      dcf::log::LogHandler::instance().get_logger(name).set_level(dcf::log::WARNING);
    }
    network = &dcf::network::Network::instance();
    network->_reset_interface(dcf::network::NetworkIfaceType::ETHERNET);  // the steady state
  }
  // The stand-in's calls since the last look, one record each.
  std::vector<std::string> calls() {
    const std::string file = (dir / "state" / "nmcli.calls").string();
    std::vector<std::string> records;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      records.push_back(line);
    }
    std::ofstream(file, std::ios::trunc);
    return records;
  }
  // The modem driver that the manager builds requests its power lines: a device simulator of the
  // benchmark's own serves them, as in the manager's tests.
  dcf::testing::DeviceSimulator devices{{}};
  dcf::testing::ScopedSimDir devices_dir{devices.dir()};
  dcf::testing::TempDir dir;
  dcf::network::Network* network = nullptr;
};

World& world() {
  static World w;
  return w;
}

void BM_EthernetResetThroughStandIn(benchmark::State& state) {
  World& w = world();
  w.calls();
  size_t commands = 0;
  for (auto _ : state) {
    w.network->_reset_interface(dcf::network::NetworkIfaceType::ETHERNET);
    commands = w.calls().size();
  }
  state.counters["commands"] = static_cast<double>(commands);
}
BENCHMARK(BM_EthernetResetThroughStandIn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SameNumberOfBareSpawns(benchmark::State& state) {
  World& w = world();
  w.calls();
  w.network->_reset_interface(dcf::network::NetworkIfaceType::ETHERNET);
  const size_t commands = w.calls().size();  // of one reset
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::vector<std::string> show = {"nmcli", "device", "show", "eth0"};
  std::vector<char*> argv;
  for (const auto& arg : show) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  for (auto _ : state) {
    for (size_t i = 0; i < commands; ++i) {
      pid_t pid = -1;
      ::posix_spawnp(&pid, "nmcli", &actions, nullptr, argv.data(), environ);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  state.counters["commands"] = static_cast<double>(commands);
}
BENCHMARK(BM_SameNumberOfBareSpawns)->Unit(benchmark::kMillisecond)->UseRealTime();

DCF_BENCH_FLOOR(BM_EthernetResetThroughStandIn, BM_SameNumberOfBareSpawns);

}  // namespace
