// The change-handling loop of the network manager: the delay from a setting written to the store
// to the start of its interface's reset, as a multiple of the loop's 1 s wait per entry; and the
// share of one core that the loop takes while nothing changes. Each against the same wait pattern
// in a bare thread, woken by the same change notice read with hiredis alone.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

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

// The loop's pattern in a bare thread: one wait of up to 1 s per interface in the manager's
// order, ended at once by that interface's flag, to absolute deadlines. A subscriber with hiredis
// alone reads the store's change notices and flags the watched interface for each change of
// NETWORK ssid. Its passes start where the manager's last reset started (align), so that it
// reaches each interface no later than the manager's loop does.
class BareLoop {
 public:
  BareLoop(const std::string& socket, std::size_t entries, std::size_t watched)
      : _entries(entries), _watched(watched), _flags(entries, false) {
    _sub = redisConnectUnix(socket.c_str());
    if (_sub == nullptr || _sub->err != 0) {
      std::abort();
    }
    freeReplyObject(redisCommand(_sub, "SUBSCRIBE cfg_change"));
    _reader = std::thread([this] { read_notices(); });
    _loop = std::thread([this] { run(); });
  }
  ~BareLoop() {
    {
      std::lock_guard lock(_mutex);
      _stop = true;
    }
    _wake.notify_all();
    _loop.join();
    ::shutdown(_sub->fd, SHUT_RDWR);  // ends the reader's blocked read
    _reader.join();
    redisFree(_sub);
  }
  BareLoop(const BareLoop&) = delete;
  BareLoop& operator=(const BareLoop&) = delete;

  // The manager's loop left the watched interface at `left`: the next interface's wait starts
  // then.
  void align(Clock::time_point left) {
    {
      std::lock_guard lock(_mutex);
      _align_at = left;
    }
    _wake.notify_all();
  }
  double cpu_seconds() { return clock_seconds(_loop) + clock_seconds(_reader); }

  std::atomic<int64_t> last{0};  // when the loop last saw the watched flag
  std::atomic<int> count{0};

 private:
  void read_notices() {
    for (;;) {
      void* raw = nullptr;
      if (redisGetReply(_sub, &raw) != REDIS_OK) {
        return;
      }
      auto* reply = static_cast<redisReply*>(raw);
      const bool ssid = reply->elements == 3 && reply->element[2]->str != nullptr &&
                        std::strstr(reply->element[2]->str, "\"ssid\"") != nullptr;
      freeReplyObject(reply);
      if (ssid) {
        {
          std::lock_guard lock(_mutex);
          _flags[_watched] = true;
        }
        _wake.notify_all();
      }
    }
  }

  void run() {
    std::unique_lock lock(_mutex);
    std::size_t at = 0;
    Clock::time_point due = Clock::now() + std::chrono::seconds(1);
    while (!_stop) {
      if (_align_at) {
        at = (_watched + 1) % _entries;
        due = *_align_at + std::chrono::seconds(1);
        _align_at.reset();
      }
      _wake.wait_until(lock, due, [&] { return _stop || _flags[at] || _align_at; });
      if (_stop || _align_at) {
        continue;
      }
      if (_flags[at]) {
        _flags[at] = false;
        last.store(Clock::now().time_since_epoch().count());
        ++count;
        due = Clock::now() + std::chrono::seconds(1);
      } else {
        due += std::chrono::seconds(1);
      }
      at = (at + 1) % _entries;
    }
  }

  const std::size_t _entries;
  const std::size_t _watched;
  redisContext* _sub = nullptr;
  std::mutex _mutex;
  std::condition_variable _wake;
  std::vector<bool> _flags;
  std::optional<Clock::time_point> _align_at;
  bool _stop = false;
  std::thread _reader;
  std::thread _loop;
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

// A bare loop beside the manager's, aligned with it by one change.
std::unique_ptr<BareLoop> aligned_bare_loop(World& w) {
  auto& entries = w.network->network_interfaces();
  std::size_t watched = 0;
  while (watched < entries.size() && entries[watched].key != dcf::network::NetworkIfaceType::WLAN) {
    ++watched;
  }
  auto bare = std::make_unique<BareLoop>(dcf::testing::RedisPair::get().persistent_socket(),
                                         entries.size(), watched);
  const int before = w.starts->count.load();
  const int bare_before = bare->count.load();
  w.store->set_config("NETWORK", "ssid", "");
  if (!dcf::testing::wait_until(
          [&] { return w.starts->count.load() > before && bare->count.load() > bare_before; },
          std::chrono::seconds(30))) {
    return nullptr;
  }
  bare->align(Clock::time_point(Clock::duration(w.starts->last.load())));
  dcf::testing::wait_until([&] {
    const auto t = w.network->network_interface(dcf::network::NetworkIfaceType::WLAN).thread();
    return t && !t->is_alive();
  });
  return bare;
}

void BM_SettingWriteToResetStart(benchmark::State& state) {
  World& w = world();
  const std::unique_ptr<BareLoop> bare = aligned_bare_loop(w);
  if (!bare) {
    state.SkipWithError("the bare loop saw no change notice");
    return;
  }
  double total = 0;
  double bare_total = 0;
  double worst = 0;
  int n = 0;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> phase(0.0, 4.0);
  const auto since = [](const std::atomic<int64_t>& stamp, Clock::time_point from) {
    return std::chrono::duration<double>(Clock::time_point(Clock::duration(stamp.load())) - from)
        .count();
  };
  for (auto _ : state) {
    // A write at any point of the loop's pass; the manager and the bare loop get its notice.
    std::this_thread::sleep_for(std::chrono::duration<double>(phase(random)));
    const int before = w.starts->count.load();
    const int bare_before = bare->count.load();
    const auto written = Clock::now();
    w.store->set_config("NETWORK", "ssid", "");
    dcf::testing::wait_until(
        [&] { return w.starts->count.load() > before && bare->count.load() > bare_before; },
        std::chrono::seconds(30));
    const double delay = since(w.starts->last, written);
    bare->align(Clock::time_point(Clock::duration(w.starts->last.load())));
    state.SetIterationTime(delay);
    total += delay;
    bare_total += since(bare->last, written);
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
  state.counters["floor_mean_s"] = bare_total / n;
  state.counters["over_floor_ms"] = 1000.0 * (total - bare_total) / n;
  // The delay is the loop's own pace (a second's wait per entry) to within a fraction of a
  // millisecond, which the bare loop's scheduling on a busy machine moves either way: a figure,
  // not a floor's ratio; the program's ratio is the idle share's below.
  state.counters["delay_over_bare_loop"] = total / bare_total;
}
BENCHMARK(BM_SettingWriteToResetStart)
    ->UseManualTime()
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);

// The process's share over the bare loop's (both of its threads), in the same window: the
// manager's loop, its change listeners and the store's connections, against the same waits.
void BM_IdleLoopCpuShare(benchmark::State& state) {
  World& w = world();
  const std::unique_ptr<BareLoop> bare = aligned_bare_loop(w);
  if (!bare) {
    state.SkipWithError("the bare loop saw no change notice");
    return;
  }
  double share = 0;
  double bare_share = 0;
  for (auto _ : state) {
    const double cpu_before = process_cpu_seconds();
    const double bare_before = bare->cpu_seconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double bare_cpu = bare->cpu_seconds() - bare_before;
    share = (process_cpu_seconds() - cpu_before - bare_cpu) / wall;
    bare_share = bare_cpu / wall;
  }
  state.counters["cpu_share_of_one_core"] = share;
  state.counters["floor_share_of_one_core"] = bare_share;
  state.counters["floor_ratio"] = share / bare_share;
}
BENCHMARK(BM_IdleLoopCpuShare)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
