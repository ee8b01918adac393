// The CPU share of one core that the reader driver's thread takes while it waits for a card with
// none present, against the device simulator program (each wait re-runs the chip set-up and a
// REQA about every 0.1 s).
#include <benchmark/benchmark.h>
#include <time.h>

#include "mfrc522/rfid.hpp"
#include "tests/fixtures/device_simulator.hpp"

namespace {

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wall_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_WaitForCardNonePresent(benchmark::State& state) {
  dcf::testing::DeviceSimulator sim({"mfrc522"});
  dcf::testing::ScopedSimDir env(sim.dir());
  sim.control({"trace", "off"});
  auto reader = dcf::mfrc522::RFID::open({.bus = 0,
                                          .device = 1,
                                          .pin_rst = 13,
                                          .pin_irq = 12,
                                          .pin_mode = dcf::mfrc522::PinMode::BCM});
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double cpu0 = thread_cpu_seconds();
    const double wall0 = wall_seconds();
    reader->wait_for_tag(2.0);
    cpu += thread_cpu_seconds() - cpu0;
    wall += wall_seconds() - wall0;
  }
  state.counters["cpu_share_percent"] = 100.0 * cpu / wall;
}
BENCHMARK(BM_WaitForCardNonePresent)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
