// SPI transfers of the reader driver per identifier read, against the simulated chip in the same
// process (the count does not depend on the transport), and the time of a read against the
// chip's own cost of the same transfers.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "bench/floor.hpp"
#include "sim/mfrc522/chip.hpp"
#include "tests/mfrc522/model_reader.hpp"

namespace {

using dcf::mfrc522::testing::ModelReader;
using dcf::sim::mfrc522::Chip;
using Frames = std::vector<std::vector<uint8_t>>;

const std::vector<uint8_t> UID4 = {0x04, 0xA2, 0x3B, 0x1C};
const std::vector<uint8_t> UID7 = {0x04, 0x2F, 0x4D, 0x6E, 0x13, 0x4A, 0x80};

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
  read_ids(state, UID4);
}
BENCHMARK(BM_ReadId4Bytes);

void BM_ReadId7Bytes(benchmark::State& state) {
  read_ids(state, UID7);
}
BENCHMARK(BM_ReadId7Bytes);

void replay(Chip& chip, const Frames& frames) {
  std::array<uint8_t, 64> miso{};
  for (const std::vector<uint8_t>& mosi : frames) {
    chip.transfer(mosi, std::span(miso.data(), mosi.size()));
  }
}

// The bytes the driver sends for the field's cycle and for one read of `uid`; empty when a
// replay of them does not leave a chip's registers as the driver's read left them.
std::pair<Frames, Frames> traffic_of(const std::vector<uint8_t>& uid) {
  Chip driven;
  ModelReader reader(driven);
  driven.place_card(uid);
  reader.clear();
  reader.init();
  const Frames cycle = reader.sent();
  reader.clear();
  if (!reader.read_id()) {
    return {};
  }
  const Frames read = reader.sent();
  Chip replayed;
  replayed.place_card(uid);
  replay(replayed, cycle);
  replay(replayed, read);
  for (uint8_t address = 0; address < 64; ++address) {
    if (replayed.reg(address) != driven.reg(address)) {
      return {};
    }
  }
  return {cycle, read};
}

// The floor: the driver's transfers of each read sent straight to a chip, with nothing decided
// between them.
void replay_reads(benchmark::State& state, const std::vector<uint8_t>& uid) {
  const auto [cycle, read] = traffic_of(uid);
  if (read.empty()) {
    state.SkipWithError("a replay of the driver's transfers does not read the card alike");
    return;
  }
  Chip chip;
  chip.place_card(uid);
  for (auto _ : state) {
    state.PauseTiming();
    replay(chip, cycle);
    state.ResumeTiming();
    replay(chip, read);
  }
  state.counters["transfers_per_read"] = static_cast<double>(read.size());
}

void BM_ReplayedTransfers4Bytes(benchmark::State& state) {
  replay_reads(state, UID4);
}
BENCHMARK(BM_ReplayedTransfers4Bytes);

void BM_ReplayedTransfers7Bytes(benchmark::State& state) {
  replay_reads(state, UID7);
}
BENCHMARK(BM_ReplayedTransfers7Bytes);

DCF_BENCH_FLOOR(BM_ReadId4Bytes, BM_ReplayedTransfers4Bytes);
DCF_BENCH_FLOOR(BM_ReadId7Bytes, BM_ReplayedTransfers7Bytes);

}  // namespace
