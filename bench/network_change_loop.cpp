// The change-handling loop of the network manager: the delay from a setting written to the store
// to the start of its interface's reset, as a multiple of the loop's 1 s wait per entry; and the
// share of one core that the loop takes while nothing changes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "bench/cpu_time.hpp"
#include "log/log_handler.hpp"
#include "network/network.hpp"
#include "network/settings.hpp"
#include "platform/clock.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/src/config/station_store.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Stamps each start of a Wi-Fi reset.
class ResetStarts : public dcf::log::Handler {
 public:
  void handle(const dcf::log::LogRecord& record) noexcept override {
    if (record.message == "Handling WLAN configuration change ...") {
      last.store(Clock::now().time_since_epoch().count());
      ++count;
    }
  }
  std::atomic<int64_t> last{0};
  std::atomic<int> count{0};
};

// The stand-ins on PATH, the store, the manager with its subscriptions, and the loop running.
// The reset pauses pass at once on a manual clock; nothing else is flagged.
struct World {
  World() : dir("dcf-bench-loop"), devices({}), sim_dir(devices.dir()) {
    ::setenv("DCF_SIM_STATE", (dir / "state").c_str(), 1);
    const std::string path = std::string(DCF_SOURCE_DIR) + "/sim/bin:" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    dcf::network::set_fs_root(dir.path());
    store = &dcf::morlan::config::testing::station_store();
    dcf::testing::RedisPair::get().flush_all();
    store->initialize();
    for (const char* name : {"Network", "ConfigHandler", "AccessPoint", "NetworkMonitor"}) {
      dcf::log::LogHandler::instance().get_logger(name).set_level(dcf::log::WARNING);
    }
    dcf::log::LogHandler::instance().get_logger("Network").add_handler(starts);
    network = &dcf::network::Network::instance();
    network->initialize();
    for (dcf::network::InterfaceEntry& entry : network->network_interfaces()) {
      entry.has_conf_changed.clear();
    }
    loop = std::async(std::launch::async, [this] { network->handle_network_cfg_changes(stop); });
  }
  ~World() {
    stop.set();
    loop.wait();
  }
  dcf::testing::TempDir dir;
  dcf::testing::DeviceSimulator devices;
  dcf::testing::ScopedSimDir sim_dir;
  dcf::platform::ManualClock clock;
  dcf::platform::ScopedClock use_clock{clock};
  dcf::config::ConfigHandler* store = nullptr;
  std::shared_ptr<ResetStarts> starts = std::make_shared<ResetStarts>();
  dcf::network::Network* network = nullptr;
  dcf::toolbox::Event stop;
  std::future<void> loop;
};

World& world() {
  static World w;
  return w;
}

void BM_SettingWriteToResetStart(benchmark::State& state) {
  World& w = world();
  double total = 0;
  double worst = 0;
  int n = 0;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> phase(0.0, 4.0);
  for (auto _ : state) {
    // A write at any point of the loop's pass.
    std::this_thread::sleep_for(std::chrono::duration<double>(phase(random)));
    const int before = w.starts->count.load();
    const auto written = Clock::now();
    w.store->set_config("NETWORK", "ssid", "");
    dcf::testing::wait_until([&] { return w.starts->count.load() > before; },
                             std::chrono::seconds(30));
    const double delay = std::chrono::duration<double>(
                             Clock::time_point(Clock::duration(w.starts->last.load())) - written)
                             .count();
    state.SetIterationTime(delay);
    total += delay;
    worst = std::max(worst, delay);
    ++n;
    // Let the reset end before the next write.
    dcf::testing::wait_until([&] {
      const auto t = w.network->network_interface(dcf::network::NetworkIfaceType::WLAN).thread();
      return t && !t->is_alive();
    });
  }
  state.counters["mean_x_entry_wait"] = total / n;  // the wait per entry is 1 s
  state.counters["worst_x_entry_wait"] = worst;
}
BENCHMARK(BM_SettingWriteToResetStart)
    ->UseManualTime()
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);

void BM_IdleLoopCpuShare(benchmark::State& state) {
  world();
  double share = 0;
  for (auto _ : state) {
    const double cpu_before = process_cpu_seconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    share = (process_cpu_seconds() - cpu_before) / wall;
  }
  state.counters["cpu_share_of_one_core"] = share;
}
BENCHMARK(BM_IdleLoopCpuShare)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
