// One simulated 16-byte SPI transfer and one simulated line read, each against a bare echo of a
// 16-byte message over a Unix socket of the same kind; and the CPU share of a thread that reads a
// simulated line every millisecond. Run it pinned to one core (taskset -c N): on a shared machine
// the wake-ups across cores vary tenfold and hide what the code costs.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "bench/cpu_time.hpp"
#include "bench/floor.hpp"
#include "platform/gpio/gpio_line.hpp"
#include "platform/spi/spi_device.hpp"
#include "sim/devices/loopback_model.hpp"
#include "sim/devices/simulator.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// The simulator as threads of this process, with a loopback device on SPI 0.0.
struct Simulated {
  Simulated() : dir("dcf-bench-devsim") {
    std::vector<std::unique_ptr<dcf::sim::DeviceModel>> models;
    models.push_back(std::make_unique<dcf::sim::LoopbackModel>());
    sim = std::make_unique<dcf::sim::DeviceSimulator>(dir.path().string(), std::move(models));
    sim->start();
    ::setenv("DCF_SIM_DIR", dir.path().c_str(), 1);
  }
  dcf::testing::TempDir dir;
  std::unique_ptr<dcf::sim::DeviceSimulator> sim;
};

Simulated& simulated() {
  static Simulated s;
  return s;
}

void BM_SimulatedTransfer16(benchmark::State& state) {
  simulated();
  auto spi = dcf::platform::open_spi_device(0, 0);
  std::vector<std::uint8_t> out(16, 0x5a), in(16);
  for (auto _ : state) {
    spi->transfer(out, in);
    benchmark::DoNotOptimize(in.data());
  }
}
BENCHMARK(BM_SimulatedTransfer16);

void BM_SimulatedLineRead(benchmark::State& state) {
  simulated();
  auto line = dcf::platform::request_input(26, dcf::platform::GpioPull::up);
  for (auto _ : state) {
    benchmark::DoNotOptimize(line->read());
  }
}
BENCHMARK(BM_SimulatedLineRead);

// A bare echo: a socket pair of the simulator's kind, a thread that sends back what it gets.
void BM_BareUnixEcho16(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds);
  std::thread echo([fd = fds[1]] {
    char buffer[256];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0 || ::send(fd, buffer, static_cast<std::size_t>(n), 0) < 0) {
        return;
      }
    }
  });
  char out[16] = {}, in[16];
  for (auto _ : state) {
    ::send(fds[0], out, sizeof(out), 0);
    benchmark::DoNotOptimize(::recv(fds[0], in, sizeof(in), 0));
  }
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_BareUnixEcho16);

// Reports the reading thread's CPU time, and the whole process's (the simulator included), as a
// share of the wall time.
void BM_LineReadEveryMillisecondCpuShare(benchmark::State& state) {
  simulated();
  auto line = dcf::platform::request_input(25, dcf::platform::GpioPull::up);
  double thread_share = 0;
  double process_share = 0;
  for (auto _ : state) {
    const auto wall_start = std::chrono::steady_clock::now();
    const double process_start = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    double thread_cpu = 0;
    std::thread reader([&] {
      const double start = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
      auto next = std::chrono::steady_clock::now();
      for (int i = 0; i < 2000; ++i) {
        benchmark::DoNotOptimize(line->read());
        next += 1ms;
        std::this_thread::sleep_until(next);
      }
      thread_cpu = clock_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
    });
    reader.join();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    thread_share = thread_cpu / wall;
    process_share = (clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_start) / wall;
  }
  state.counters["reader_cpu_percent"] = 100 * thread_share;
  state.counters["with_simulator_cpu_percent"] = 100 * process_share;
}
BENCHMARK(BM_LineReadEveryMillisecondCpuShare)->Iterations(1)->Unit(benchmark::kSecond);

DCF_BENCH_FLOOR(BM_SimulatedTransfer16, BM_BareUnixEcho16);
DCF_BENCH_FLOOR(BM_SimulatedLineRead, BM_BareUnixEcho16);

}  // namespace
