// The OCPP loop while a firmware package of 50 MB downloads and installs: the largest lateness
// of a 100 ms timer on the loop, as a fraction of its period, with the updater called off the
// loop (as the firmware update does) against the same update called on the loop, and against
// the loop with nothing else to do. Each beside its floor in the same window: a bare thread that
// waits for the same 100 ms deadlines on a timer descriptor of its own, the ratio of the ticks'
// median lateness.
#include <benchmark/benchmark.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ocpp16/ocpp16_profiles/blocking_call.hpp"
#include "system/reboot.hpp"
#include "tests/appupdater/update_fixture.hpp"
#include "tests/fixtures/loop_thread.hpp"
#include "tests/fixtures/peer_process.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/versionmanager/version_manager.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pkg = dcf::appupdater::testing;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds PERIOD{100};
constexpr std::size_t PACKAGE_BYTES = 50 * 1024 * 1024;

enum class Mode { idle, off_loop, on_loop };

// The station, the served package and the loop, made once.
struct World {
  World() {
    const auto& pair = dcf::testing::RedisPair::get();
    pair.flush_all();
    dcf::system::Reboot::configure(pair.volatile_socket(), "03:00:00", 0);
    dcf::system::Reboot::instance();
    station.emplace();
    std::vector<pkg::Entry> entries = pkg::release("2.6.0");
    std::string blob(PACKAGE_BYTES, '\0');
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= blob.size(); i += 8) {
      const std::uint64_t word = random();
      std::copy_n(reinterpret_cast<const char*>(&word), 8, blob.data() + i);
    }
    entries.push_back({"data/blob", std::move(blob)});  // does not compress
    pkg::write_zip(served.path() / "dc-faxon_v2.6.0.zip",
                   pkg::signed_entries(entries, station->key));
    http.emplace(dcf::testing::python_peer("tests/appupdater/peers/http_peer.py",
                                           {"--root", served.path().string()}));
  }

  // The running release 2.5.1 again, as before an update.
  void restore() {
    fs::remove(station->link());
    for (const auto& entry : fs::directory_iterator(station->base.path())) {
      if (entry.path().filename().string().starts_with("dc-faxon_v")) {
        fs::remove_all(entry.path());
      }
    }
    station->base.write("dc-faxon_v2.5.1/VERSION", "2.5.1\n");
    fs::create_symlink(station->old_release(), station->link());
    dcf::toolbox::VersionManager::instance().initialize();
  }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(http->port()) + "/dc-faxon_v2.6.0.zip";
  }

  std::optional<pkg::UpdaterStation> station;
  dcf::testing::TempDir served{"dcf-bench-served"};
  std::optional<dcf::testing::PeerProcess> http;
  dcf::testing::LoopThread loop;
};

World& world() {
  static World w;
  return w;
}

// The lateness of a ticker's ticks.
struct Lateness {
  std::vector<Clock::duration> ticks;

  void add(Clock::duration late) { ticks.push_back(late); }
  void add(const Lateness& other) {
    ticks.insert(ticks.end(), other.ticks.begin(), other.ticks.end());
  }
  Clock::duration worst() const {
    return ticks.empty() ? Clock::duration{} : *std::max_element(ticks.begin(), ticks.end());
  }
  // The lateness that half the ticks exceed, in microseconds.
  double median_us() const {
    if (ticks.empty()) {
      return 0;
    }
    std::vector<Clock::duration> sorted = ticks;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    return std::chrono::duration<double, std::micro>(sorted[sorted.size() / 2]).count();
  }
};

// What the ticker and the measurement share, on the loop's thread.
struct Ticks {
  bool done = false;      // set by the measurement: the ticker ends at its next tick
  bool finished = false;  // set by the ticker
  Lateness lateness;
};

// The floor of the loop's ticker: a thread that waits for the same deadlines, every PERIOD, on
// a timer descriptor and keeps their lateness, until it is stopped.
class BareTicker {
 public:
  BareTicker() : _fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
    if (_fd < 0) {
      std::abort();
    }
    _thread = std::thread([this] { run(); });
  }
  ~BareTicker() { stop(); }
  BareTicker(const BareTicker&) = delete;
  BareTicker& operator=(const BareTicker&) = delete;

  // Ends the thread at its next tick; the lateness of its ticks.
  const Lateness& stop() {
    if (_thread.joinable()) {
      _done = true;
      _thread.join();
      ::close(_fd);
    }
    return _lateness;
  }

 private:
  void run() {
    Clock::time_point due = Clock::now() + PERIOD;
    while (!_done) {
      const auto ns = std::chrono::nanoseconds(due.time_since_epoch()).count();
      itimerspec at{};
      at.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
      at.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
      ::timerfd_settime(_fd, TFD_TIMER_ABSTIME, &at, nullptr);
      std::uint64_t expired = 0;
      if (::read(_fd, &expired, sizeof expired) != sizeof expired) {
        std::abort();
      }
      _lateness.add(Clock::now() - due);
      due += PERIOD;
    }
  }

  const int _fd;
  std::atomic<bool> _done{false};
  Lateness _lateness;
  std::thread _thread;
};

// Ticks every PERIOD until `done`, keeping the lateness of each tick.
asio::awaitable<void> ticker(Ticks& ticks) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Clock::time_point due = Clock::now() + PERIOD;
  while (!ticks.done) {
    timer.expires_at(due);
    auto waiting = timer.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
    ticks.lateness.add(Clock::now() - due);
    due += PERIOD;
  }
  ticks.finished = true;
}

asio::awaitable<void> pause(milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  auto waiting = timer.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
}

// The update, the way `mode` says, while the ticker runs on the same loop.
asio::awaitable<Lateness> measured(Mode mode, const std::string& url) {
  Ticks ticks;
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, ticker(ticks), asio::detached);
  co_await pause(milliseconds(1));  // the ticker's timer runs
  const auto update = [url] { dcf::appupdater::AppUpdater::instance().update({.url = url}); };
  if (mode == Mode::on_loop) {
    update();
  } else if (mode == Mode::off_loop) {
    dcf::ocpp16::BlockingCall call("BenchUpdateCall", update);
    call.start();
    auto waiting = call.wait(milliseconds(20));
    co_await std::move(waiting);
  } else {
    co_await pause(milliseconds(2000));
  }
  ticks.done = true;
  while (!ticks.finished) {
    co_await pause(milliseconds(10));
  }
  co_return ticks.lateness;
}

void BM_TimerLatenessDuringUpdate(benchmark::State& state) {
  World& w = world();
  const Mode mode = static_cast<Mode>(state.range(0));
  Lateness loop;
  Lateness bare;
  for (auto _ : state) {
    w.restore();
    BareTicker floor;
    loop.add(w.loop.run(measured(mode, w.url()), std::chrono::minutes(5)));
    bare.add(floor.stop());
    if (mode != Mode::idle && dcf::toolbox::VersionManager::instance().version() != "2.6.0") {
      state.SkipWithError("the package was not installed");
    }
  }
  const auto of_period = [](Clock::duration late) {
    return std::chrono::duration<double>(late) / std::chrono::duration<double>(PERIOD);
  };
  state.counters["worst_lateness_of_period"] = of_period(loop.worst());
  state.counters["median_lateness_us"] = loop.median_us();
  state.counters["floor_median_lateness_us"] = bare.median_us();

  state.counters["floor_worst_lateness_of_period"] = of_period(bare.worst());
  // The median, as the worst tick of either is one preemption of its thread on a busy machine.
  state.counters["floor_ratio"] = loop.median_us() / bare.median_us();
}
BENCHMARK(BM_TimerLatenessDuringUpdate)
    ->ArgName("idle0_offloop1_onloop2")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
