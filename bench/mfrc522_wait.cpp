// The CPU share of one core that the reader driver's thread takes while it waits for a card with
// none present, against the device simulator program (each wait re-runs the chip set-up and a
// REQA about every 0.1 s); and the same over a bare wait: the transfers of the driver's attempts
// sent as they are on the same SPI device and the same IRQ line waited on, alternating with the
// driver's waits in one loop.
#include <benchmark/benchmark.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "mfrc522/rfid.hpp"
#include "tests/fixtures/device_simulator.hpp"

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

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

constexpr dcf::mfrc522::ReaderOptions OPTIONS{
    .bus = 0, .device = 1, .pin_rst = 13, .pin_irq = 12, .pin_mode = dcf::mfrc522::PinMode::BCM};

// The driver's reader, which can also tell the transfers of one attempt to find a card and
// repeat them bare on its own SPI device and IRQ line.
class Reader : public dcf::mfrc522::RFID {
 public:
  static std::unique_ptr<Reader> open() {
    std::unique_ptr<Reader> reader(new Reader());
    reader->init();
    return reader;
  }

  // The transfers of one attempt: the chip set up again and the REQA sent.
  Frames attempt() {
    _sent.clear();
    _recording = true;
    send_request_for_irq();
    _recording = false;
    return _sent;
  }

  // For `timeout` seconds: `attempt` sent, then a wait of up to 0.1 s for the IRQ line's edges,
  // again and again.
  void bare_wait(const Frames& attempt, double timeout) {
    std::array<uint8_t, 64> in{};
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (std::chrono::steady_clock::now() < end) {
      for (const std::vector<uint8_t>& out : attempt) {
        _spi->transfer(out, std::span(in.data(), out.size()));
      }
      const auto deadline = std::chrono::steady_clock::now() + irq_slice;
      for (auto left = deadline - std::chrono::steady_clock::now(); left.count() > 0;
           left = deadline - std::chrono::steady_clock::now()) {
        _irq_line->wait_falling_edge(left);
      }
    }
  }

 protected:
  void device_transfer(std::span<const uint8_t> data, std::span<uint8_t> received) override {
    if (_recording) {
      _sent.emplace_back(data.begin(), data.end());
    }
    RFID::device_transfer(data, received);
  }

 private:
  Reader() : RFID(OPTIONS) {}
  bool _recording = false;
  Frames _sent;
};

void BM_WaitForCardNonePresent(benchmark::State& state) {
  dcf::testing::DeviceSimulator sim({"mfrc522"});
  dcf::testing::ScopedSimDir env(sim.dir());
  sim.control({"trace", "off"});
  const std::unique_ptr<Reader> reader = Reader::open();
  const Frames attempt = reader->attempt();
  double cpu = 0;
  double wall = 0;
  double bare_cpu = 0;
  double bare_wall = 0;
  for (auto _ : state) {
    double cpu0 = thread_cpu_seconds();
    double wall0 = wall_seconds();
    reader->bare_wait(attempt, 2.0);
    bare_cpu += thread_cpu_seconds() - cpu0;
    bare_wall += wall_seconds() - wall0;
    cpu0 = thread_cpu_seconds();
    wall0 = wall_seconds();
    reader->wait_for_tag(2.0);
    cpu += thread_cpu_seconds() - cpu0;
    wall += wall_seconds() - wall0;
  }
  state.counters["cpu_share_percent"] = 100.0 * cpu / wall;
  state.counters["floor_cpu_share_percent"] = 100.0 * bare_cpu / bare_wall;
  state.counters["transfers_per_attempt"] = static_cast<double>(attempt.size());
  state.counters["floor_ratio"] = (cpu / wall) / (bare_cpu / bare_wall);
}
BENCHMARK(BM_WaitForCardNonePresent)->Iterations(12)->Unit(benchmark::kMillisecond);

}  // namespace
