// SPI transfers of the reader driver per identifier read, against the simulated chip in the same
// process (the count does not depend on the transport).
#include <benchmark/benchmark.h>

#include "sim/mfrc522/chip.hpp"
#include "tests/mfrc522/model_reader.hpp"

namespace {

using dcf::mfrc522::testing::ModelReader;
using dcf::sim::mfrc522::Chip;

void read_ids(benchmark::State& state, std::vector<uint8_t> uid) {
  Chip chip;
  ModelReader reader(chip);
  chip.place_card(std::move(uid));
  uint64_t transfers = 0;
  uint64_t reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reader.init();  // the field cycles, as before every read of the station
    const uint64_t before = chip.transfers();
    state.ResumeTiming();
    benchmark::DoNotOptimize(reader.read_id());
    transfers += chip.transfers() - before;
    ++reads;
  }
  state.counters["transfers_per_read"] =
      static_cast<double>(transfers) / static_cast<double>(reads);
}

void BM_ReadId4Bytes(benchmark::State& state) {
  read_ids(state, {0x04, 0xA2, 0x3B, 0x1C});
}
BENCHMARK(BM_ReadId4Bytes);

void BM_ReadId7Bytes(benchmark::State& state) {
  read_ids(state, {0x04, 0x2F, 0x4D, 0x6E, 0x13, 0x4A, 0x80});
}
BENCHMARK(BM_ReadId7Bytes);

}  // namespace
