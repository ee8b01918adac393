// The CPU share of one core that the reader driver's thread takes while it waits for a card with
// none present, against the device simulator program (each wait re-runs the chip set-up and a
// REQA about every 0.1 s); and the same over a bare wait: the transfers of the driver's attempts
// sent as they are on a second simulated chip, its IRQ line waited on the same way, at the same
// time as each of the driver's waits (so that load on the machine weighs on both alike).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/cpu_time.hpp"
#include "mfrc522/rfid.hpp"
#include "tests/fixtures/device_simulator.hpp"

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

constexpr dcf::mfrc522::ReaderOptions OPTIONS{
    .bus = 0, .device = 1, .pin_rst = 13, .pin_irq = 12, .pin_mode = dcf::mfrc522::PinMode::BCM};

// The driver's reader, which can also tell the transfers of one attempt to find a card and
// repeat them bare on its SPI device and IRQ line.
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

struct Share {
  double cpu_s = 0;
  double wall_s = 0;
};

// The bare waits in a child process of its own (the device seam keeps one simulator connection a
// process) with a reader on the chip of the simulator in `dir`: one wait of `timeout` seconds
// each time go() is called, at the same time as the driver's wait in this process.
class BareWaits {
 public:
  BareWaits(const std::string& dir, double timeout) {
    if (::pipe(_go) != 0 || ::pipe(_done) != 0) {
      std::abort();
    }
    _pid = ::fork();
    if (_pid == 0) {
      ::close(_go[1]);
      ::close(_done[0]);
      dcf::testing::ScopedSimDir env(dir);
      const std::unique_ptr<Reader> reader = Reader::open();
      const Frames attempt = reader->attempt();
      char b;
      while (::read(_go[0], &b, 1) == 1) {
        Share share;
        const double cpu0 = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
        const double wall0 = clock_seconds(CLOCK_MONOTONIC);
        reader->bare_wait(attempt, timeout);
        share.cpu_s = clock_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
        share.wall_s = clock_seconds(CLOCK_MONOTONIC) - wall0;
        (void)!::write(_done[1], &share, sizeof share);
      }
      ::_exit(0);
    }
    ::close(_go[0]);
    ::close(_done[1]);
  }
  ~BareWaits() {
    ::close(_go[1]);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    ::close(_done[0]);
  }
  BareWaits(const BareWaits&) = delete;
  BareWaits& operator=(const BareWaits&) = delete;

  void go() const {
    const char b = 'g';
    (void)!::write(_go[1], &b, 1);
  }
  // The last wait's share; none when the child ended.
  std::optional<Share> done() const {
    Share share;
    if (::read(_done[0], &share, sizeof share) != sizeof share) {
      return std::nullopt;
    }
    return share;
  }

 private:
  int _go[2];
  int _done[2];
  pid_t _pid = -1;
};

void BM_WaitForCardNonePresent(benchmark::State& state) {
  dcf::testing::DeviceSimulator sim({"mfrc522"});
  dcf::testing::DeviceSimulator bare_sim({"mfrc522"});
  sim.control({"trace", "off"});
  bare_sim.control({"trace", "off"});
  const BareWaits bare(bare_sim.dir(), 2.0);
  dcf::testing::ScopedSimDir env(sim.dir());
  const std::unique_ptr<Reader> reader = Reader::open();
  const Frames attempt = reader->attempt();
  double cpu = 0;
  double wall = 0;
  Share floor;
  for (auto _ : state) {
    bare.go();
    const double cpu0 = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
    const double wall0 = clock_seconds(CLOCK_MONOTONIC);
    reader->wait_for_tag(2.0);
    cpu += clock_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    wall += clock_seconds(CLOCK_MONOTONIC) - wall0;
    const std::optional<Share> share = bare.done();
    if (!share) {
      state.SkipWithError("the bare waits ended");
      return;
    }
    floor.cpu_s += share->cpu_s;
    floor.wall_s += share->wall_s;
  }
  state.counters["cpu_share_percent"] = 100.0 * cpu / wall;
  state.counters["floor_cpu_share_percent"] = 100.0 * floor.cpu_s / floor.wall_s;
  state.counters["transfers_per_attempt"] = static_cast<double>(attempt.size());
  state.counters["floor_ratio"] = (cpu / wall) / (floor.cpu_s / floor.wall_s);
}
BENCHMARK(BM_WaitForCardNonePresent)->Iterations(12)->Unit(benchmark::kMillisecond);

}  // namespace
