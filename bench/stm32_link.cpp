// The cost of one power-stage exchange (its 50 ms pause taken by the test clock, so it costs
// nothing) against the two bare simulated transfers it makes, alternated in one loop so that load
// on the machine weighs on both alike (the counter ratio); and the table CRC-16 against one
// pass over the frame's bytes that folds each into a 16-bit word, the least any checksum of them
// does. Beside it, as a comparison and not a floor, a bit-by-bit CRC-16 alternated with the table
// one in one loop: the counter table_over_bitwise. Run pinned to one core (taskset -c N) for
// steady figures.
#include <benchmark/benchmark.h>

#include <bit>

#include "bench/floor.hpp"
#include "bench/paired.hpp"
#include "bench/stm32_board.hpp"
#include "platform/clock.hpp"
#include "platform/spi/spi_device.hpp"
#include "src/stm32/crc16.hpp"
#include "src/stm32/stm32.hpp"

namespace {

using namespace dcf::morlan::stm32;

struct Board : dcf::bench::Stm32Board {
  Board() : Stm32Board("dcf-bench-stm32") {}
};

Board& board() {
  static Board b;
  return b;
}

void BM_Paired_ExchangeWithoutPause(benchmark::State& state) {
  auto& b = board();
  dcf::platform::ManualClock clock;
  dcf::platform::ScopedClock scoped(clock);
  auto spi = dcf::platform::open_spi_device(0, 0);
  const std::vector<std::uint8_t> request = {0x22, 0x2C, 0x82, 0x00, 0x00, 0x70, 0x7D};
  std::vector<std::uint8_t> reply(10);
  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state,
      [&] {
        spi->write(request);
        spi->read(std::span<std::uint8_t>(reply));
        benchmark::DoNotOptimize(reply.data());
      },
      [&] {
        benchmark::DoNotOptimize(b.link->_tx_safe("read", "voltage"));
        clock.clear_sleeps();
      });
  state.counters["ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
}
BENCHMARK(BM_Paired_ExchangeWithoutPause);

std::uint16_t crc_bitwise(std::span<const std::uint8_t> data, std::uint16_t crc) {
  for (std::uint8_t byte : data) {
    crc ^= static_cast<std::uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

const std::vector<std::uint8_t> frame16 = {0x22, 0x2C, 0x82, 0, 6, 1, 2,  3,
                                           4,    5,    6,    7, 8, 9, 10, 11};

void BM_Crc16Table(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc16xmodem(frame16, 0xFFFF));
  }
}
BENCHMARK(BM_Crc16Table);

// The floor: each byte read once and folded into the word.
std::uint16_t one_pass_fold(std::span<const std::uint8_t> data, std::uint16_t word) {
  for (std::uint8_t byte : data) {
    word = static_cast<std::uint16_t>(std::rotl(word, 5) ^ byte);
  }
  return word;
}

void BM_OnePassOverTheBytes(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(one_pass_fold(frame16, 0xFFFF));
  }
}
BENCHMARK(BM_OnePassOverTheBytes);

// The bit-by-bit CRC and the table one alternately, each a batch between two clock readings.
void BM_ComparedWithBitwise(benchmark::State& state) {
  constexpr int BATCH = 64;
  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state,
      [] {
        for (int i = 0; i < BATCH; ++i) {
          benchmark::DoNotOptimize(crc_bitwise(frame16, 0xFFFF));
        }
      },
      [] {
        for (int i = 0; i < BATCH; ++i) {
          benchmark::DoNotOptimize(crc16xmodem(frame16, 0xFFFF));
        }
      });
  state.counters["table_over_bitwise"] = times.ratio();
  state.counters["bitwise_ns"] = times.bare_ns_per(state.iterations() * BATCH);
}
BENCHMARK(BM_ComparedWithBitwise);

DCF_BENCH_FLOOR(BM_Crc16Table, BM_OnePassOverTheBytes);

}  // namespace
