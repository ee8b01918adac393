// A demand change's way to the power stage while the periodic reads of a charging connector
// (measurements, alarms, LED updates) share the link, with the board's real 50 ms response
// delay: the time until the last write of the change is on the board (one response delay before
// its reply is read), p50 and p99 as multiples of that exchange time. Arg 1: a change of the
// current (one set-point); 2: of voltage and current (two, one after the other). The floor, with
// Arg 1 and 2 as well: the same set-point frames on the link's device handle with nothing else on
// the link, each written and its reply read one response delay later, measured alike. Beside
// them, as a comparison and not a floor: the same number of LED writes, which take their turn
// behind the reads as the set-points did before they went first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "bench/floor.hpp"
#include "bench/stm32_board.hpp"
#include "src/stm32/protocol.hpp"
#include "src/stm32/stm32.hpp"
#include "toolbox/event.hpp"

namespace {

using namespace dcf::morlan::stm32;
using Clock = std::chrono::steady_clock;

// A few samples only when bench/run-all checks that the program runs (its --smoke).
const int SAMPLES = std::getenv("DCF_BENCH_SMOKE") != nullptr ? 5 : 150;

struct Board : dcf::bench::Stm32Board {
  Board() : Stm32Board("dcf-bench-set-points") {}
  ~Board() { sim->stop(); }
};

// The periodic work of one charging connector on the link, as its threads do it.
class PeriodicReads {
 public:
  explicit PeriodicReads(SpiStm32& link) {
    _threads.emplace_back([this, &link] {
      while (!_stop.wait(std::chrono::milliseconds(200))) {
        link.get_voltage();
        link.get_current();
      }
    });
    _threads.emplace_back([this, &link] {
      while (!_stop.wait(std::chrono::milliseconds(200))) {
        link.get_alarms();
      }
    });
    _threads.emplace_back([this, &link] {
      int n = 0;
      while (!_stop.wait(std::chrono::milliseconds(500))) {
        link.set_led(++n % 2 == 0 ? LedColor::GREEN : LedColor::CYAN, LedPattern::ON);
      }
    });
  }
  ~PeriodicReads() {
    _stop.set();
    for (auto& thread : _threads) {
      thread.join();
    }
  }

 private:
  dcf::toolbox::Event _stop;
  std::vector<std::thread> _threads;
};

double exchange_seconds() {
  return STM_RESPONSE_DELAY;
}

void report(benchmark::State& state, std::vector<double>& on_board) {
  std::sort(on_board.begin(), on_board.end());
  const auto at = [&on_board](double share) {
    const auto index = static_cast<std::size_t>(share * static_cast<double>(on_board.size() - 1));
    return on_board[index] / exchange_seconds();
  };
  state.counters["p50_exchanges"] = at(0.50);
  state.counters["p99_exchanges"] = at(0.99);
  state.counters["max_exchanges"] = on_board.back() / exchange_seconds();
}

// One demand change after a random pause, so that it meets the periodic reads at any phase.
template <typename Change>
void run(benchmark::State& state, Change change) {
  Board board;
  PeriodicReads reads(*board.link);
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pause_ms(0, 250);
  std::vector<double> on_board;
  int n = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    const auto start = Clock::now();
    change(*board.link, ++n);
    const double seconds =
        std::chrono::duration<double>(Clock::now() - start).count() - exchange_seconds();
    state.SetIterationTime(seconds);
    on_board.push_back(seconds);
  }
  report(state, on_board);
}

void BM_DemandChangeOnTheBoard(benchmark::State& state) {
  const bool two = state.range(0) == 2;
  run(state, [two](SpiStm32& link, int n) {
    const double current = 10.0 + n % 50;
    if (!two) {
      link.set_current(current);
      return;
    }
    const CommandsTogether together(link);
    link.set_voltage(400.0 + n % 50);
    link.set_current(current);
  });
}
BENCHMARK(BM_DemandChangeOnTheBoard)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(SAMPLES)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The frame of a write of `tenths` to the set-point `key`, as the link builds it.
std::vector<std::uint8_t> set_point_frame(const char* key, long long tenths) {
  const Command& command = find_command("write", key);
  const auto value = SpiStm32::_convert_in16_to_bytes(tenths);
  std::vector<std::uint8_t> frame = {SPI_HEADER[0],
                                     SPI_HEADER[1],
                                     command.rw_n,
                                     command.destination,
                                     command.command_id,
                                     static_cast<std::uint8_t>(value[0]),
                                     static_cast<std::uint8_t>(value[1])};
  const auto crc = SpiStm32::_get_crc(std::span<const std::uint8_t>(frame));
  frame.insert(frame.end(), crc.begin(), crc.end());
  return frame;
}

void BM_FloorBareSetPointExchanges(benchmark::State& state) {
  const bool two = state.range(0) == 2;
  Board board;
  dcf::platform::SpiDevice& spi = *board.link->spi;
  std::vector<double> on_board;
  int n = 0;
  for (auto _ : state) {
    ++n;
    // Each frame with room for its reply.
    std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> exchanges;
    if (two) {
      exchanges.emplace_back(set_point_frame("voltage", (400 + n % 50) * 10),
                             find_command("write", "voltage").length);
    }
    exchanges.emplace_back(set_point_frame("current", (10 + n % 50) * 10),
                           find_command("write", "current").length);
    const auto start = Clock::now();
    for (auto& [frame, reply] : exchanges) {
      spi.write(frame);
      std::this_thread::sleep_for(std::chrono::duration<double>(STM_RESPONSE_DELAY));
      spi.read(std::span<std::uint8_t>(reply));
    }
    const double seconds =
        std::chrono::duration<double>(Clock::now() - start).count() - exchange_seconds();
    state.SetIterationTime(seconds);
    on_board.push_back(seconds);
  }
  report(state, on_board);
}
BENCHMARK(BM_FloorBareSetPointExchanges)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(SAMPLES)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The comparison: LED writes behind the reads, as the set-points went before.
void BM_FormerOrderLedWritesBehindTheReads(benchmark::State& state) {
  const int writes = static_cast<int>(state.range(0));
  run(state, [writes](SpiStm32& link, int n) {
    for (int i = 0; i < writes; ++i) {
      link.set_led(LedColor::WHITE, LedPattern::BLINK, (n + i) % 2);
    }
  });
}
BENCHMARK(BM_FormerOrderLedWritesBehindTheReads)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(SAMPLES)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

DCF_BENCH_FLOOR(BM_DemandChangeOnTheBoard, BM_FloorBareSetPointExchanges);

}  // namespace
