// The CPU cost of one power-stage exchange (its 50 ms pause taken by the test clock, so it costs
// nothing) against the two bare simulated transfers it makes; and the table CRC-16 against a
// bit-by-bit one. Run pinned to one core (taskset -c N) for steady figures.
#include <benchmark/benchmark.h>

#include "bench/floor.hpp"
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

void BM_ExchangeWithoutPause(benchmark::State& state) {
  auto& b = board();
  dcf::platform::ManualClock clock;
  dcf::platform::ScopedClock scoped(clock);
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.link->_tx_safe("read", "voltage"));
    clock.clear_sleeps();
  }
}
BENCHMARK(BM_ExchangeWithoutPause);

void BM_TwoBareTransfers(benchmark::State& state) {
  board();
  auto spi = dcf::platform::open_spi_device(0, 0);
  const std::vector<std::uint8_t> request = {0x22, 0x2C, 0x82, 0x00, 0x00, 0x70, 0x7D};
  std::vector<std::uint8_t> reply(10);
  for (auto _ : state) {
    spi->write(request);
    spi->read(std::span<std::uint8_t>(reply));
    benchmark::DoNotOptimize(reply.data());
  }
}
BENCHMARK(BM_TwoBareTransfers);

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

void BM_Crc16Bitwise(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc_bitwise(frame16, 0xFFFF));
  }
}
BENCHMARK(BM_Crc16Bitwise);

DCF_BENCH_FLOOR(BM_ExchangeWithoutPause, BM_TwoBareTransfers);
DCF_BENCH_FLOOR(BM_Crc16Table, BM_Crc16Bitwise);

}  // namespace
