// The share of one core that the Bluetooth thread uses while it serves nothing: the peripheral
// registered with the fake BlueZ on a private bus, then a quiet minute, measured from the
// thread's own CPU time.
// The floor, in the same minute: a bare thread on its own sd-bus connection to the same bus that
// holds the same signal match as the peripheral (BlueZ's owner changes) and waits for its
// messages in the same poll of the connection and a wake-up descriptor, as every idle D-Bus
// client must. Both threads' processor time comes from the scheduler's statistics (nanoseconds);
// when neither spent any, the two cost alike (a ratio of 1).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "bluetooth/uart_peripheral.hpp"
#include "tests/fixtures/fake_bluez.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/private_bus.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/src/bluetooth/ble_world.hpp"

namespace {

// User and system time of one thread of this process, in seconds.
double thread_cpu_seconds(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) {
      utime = std::stoull(field);
    } else if (i == 15) {
      stime = std::stoull(field);
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Processor time of one thread of this process so far, in nanoseconds (its scheduler
// statistics), and how often it was switched out while waiting.
struct ThreadUsage {
  double ns = 0;
  long waits = 0;
};
ThreadUsage thread_usage(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  ThreadUsage usage;
  std::ifstream(task + "/schedstat") >> usage.ns;
  std::ifstream status(task + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      usage.waits = std::stol(line.substr(24));
    }
  }
  return usage;
}

// The floor's thread: a bare connection with the peripheral's match, waiting for messages until
// its wake-up descriptor is written.
class BareIdleClient {
 public:
  BareIdleClient() : _wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    sd_bus_open_system(&_bus);
    sd_bus_add_match(_bus, nullptr,
                     "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                     "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'",
                     nullptr, nullptr);
    _thread = std::thread([this] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      for (;;) {
        if (sd_bus_process(_bus, nullptr) > 0) {
          continue;
        }
        std::uint64_t until = 0;
        int timeout_ms = -1;
        if (sd_bus_get_timeout(_bus, &until) > 0 && until != UINT64_MAX) {
          timespec now{};
          ::clock_gettime(CLOCK_MONOTONIC, &now);
          const auto now_us = static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
                              static_cast<std::uint64_t>(now.tv_nsec) / 1000;
          timeout_ms = until > now_us ? static_cast<int>((until - now_us + 999) / 1000) : 0;
        }
        pollfd fds[2] = {{sd_bus_get_fd(_bus), static_cast<short>(sd_bus_get_events(_bus)), 0},
                         {_wake, POLLIN, 0}};
        ::poll(fds, 2, timeout_ms);
        if (fds[1].revents & POLLIN) {
          return;
        }
      }
    });
    dcf::testing::wait_until([&] { return tid.load() != 0; });
  }
  ~BareIdleClient() {
    const std::uint64_t one = 1;
    (void)!::write(_wake, &one, sizeof one);
    _thread.join();
    sd_bus_flush_close_unref(_bus);
    ::close(_wake);
  }
  BareIdleClient(const BareIdleClient&) = delete;
  BareIdleClient& operator=(const BareIdleClient&) = delete;

  std::atomic<pid_t> tid{0};

 private:
  int _wake;
  sd_bus* _bus = nullptr;
  std::thread _thread;
};

void BM_IdleBluetoothThread(benchmark::State& state) {
  auto& ble = dcf::morlan::bluetooth::testing::BleWorld::get();
  ble.reset();
  dcf::testing::FakeTools tools;
  tools.add("systemctl");
  dcf::testing::PrivateBus bus;
  dcf::testing::FakeBluez fake;
  const dcf::testing::TempDir record_dir{"dcf-bench-phones"};
  dcf::bluetooth::UartPeripheral peripheral("DC0001_DC0002", ble.dispatcher,
                                            {.phone_record = record_dir.path() / "phones.json"});
  std::atomic<pid_t> tid{0};
  std::thread thread([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    peripheral.run();
  });
  dcf::testing::wait_until([&] { return peripheral.get_initialized_correctly(); });
  BareIdleClient bare;
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the registrations settle
  for (auto _ : state) {
    const double before = thread_cpu_seconds(tid);
    const ThreadUsage ours_before = thread_usage(tid);
    const ThreadUsage bare_before = thread_usage(bare.tid);
    const auto start = std::chrono::steady_clock::now();
    // A smoke run (bench/run-all --smoke) only shows that the program runs.
    std::this_thread::sleep_for(std::chrono::seconds(std::getenv("DCF_BENCH_SMOKE") ? 2 : 60));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["core_share"] = (thread_cpu_seconds(tid) - before) / wall;
    const ThreadUsage ours_after = thread_usage(tid);
    const ThreadUsage bare_after = thread_usage(bare.tid);
    const double ours_ns = ours_after.ns - ours_before.ns;
    const double bare_ns = bare_after.ns - bare_before.ns;
    state.counters["thread_us_per_s"] = ours_ns / 1e3 / wall;
    state.counters["thread_wakeups_per_s"] =
        static_cast<double>(ours_after.waits - ours_before.waits) / wall;
    state.counters["floor_us_per_s"] = bare_ns / 1e3 / wall;
    state.counters["floor_wakeups_per_s"] =
        static_cast<double>(bare_after.waits - bare_before.waits) / wall;
    state.counters["floor_ratio"] = bare_ns > 0 ? ours_ns / bare_ns : ours_ns > 0 ? INFINITY : 1.0;
  }
  peripheral.stop();
  thread.join();
}
BENCHMARK(BM_IdleBluetoothThread)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
