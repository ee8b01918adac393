// The share of one core that the Bluetooth thread uses while it serves nothing: the peripheral
// registered with the fake BlueZ on a private bus, then a quiet minute, measured from the
// thread's own CPU time.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "bluetooth/uart_peripheral.hpp"
#include "tests/fixtures/fake_bluez.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/private_bus.hpp"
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

void BM_IdleBluetoothThread(benchmark::State& state) {
  auto& ble = dcf::morlan::bluetooth::testing::BleWorld::get();
  ble.reset();
  dcf::testing::FakeTools tools;
  tools.add("systemctl");
  dcf::testing::PrivateBus bus;
  dcf::testing::FakeBluez fake;
  dcf::bluetooth::UartPeripheral peripheral("DC0001_DC0002", ble.dispatcher);
  std::atomic<pid_t> tid{0};
  std::thread thread([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    peripheral.run();
  });
  dcf::testing::wait_until([&] { return peripheral.get_initialized_correctly(); });
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the registrations settle
  for (auto _ : state) {
    const double before = thread_cpu_seconds(tid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["core_share"] = (thread_cpu_seconds(tid) - before) / wall;
  }
  peripheral.stop();
  thread.join();
}
BENCHMARK(BM_IdleBluetoothThread)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
