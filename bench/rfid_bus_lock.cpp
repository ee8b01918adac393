// One register read through the service's bus-locked reader against the bare driver's, both on
// the reader chip model in this process (so the lock's own cost shows) and through the device
// simulator program (the station's emulator set-up); each pair alternated in one loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/paired.hpp"
#include "bench/paired_medians.hpp"
#include "mfrc522/rfid.hpp"
#include "rfid/rfidrc522.hpp"
#include "sim/mfrc522/chip.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/mfrc522/model_reader.hpp"
#include "toolbox/spi_lock_manager.hpp"

namespace {

using dcf::mfrc522::testing::ModelWired;
using dcf::sim::mfrc522::Chip;

dcf::toolbox::IpcMutex& bus_lock() {
  static dcf::toolbox::IpcMutex& lock = []() -> dcf::toolbox::IpcMutex& {
    dcf::toolbox::SpiLockManager::initialize(2);
    return dcf::toolbox::SpiLockManager::get_lock(0);
  }();
  return lock;
}

class LockedModel : public ModelWired<dcf::rfid::RfidRC522> {
 public:
  explicit LockedModel(Chip& chip) : ModelWired<dcf::rfid::RfidRC522>(chip, true, bus_lock(), 4) {}
};

void BM_InProcessBareRead(benchmark::State& state) {
  Chip chip;
  dcf::mfrc522::testing::ModelReader reader(chip);
  for (auto _ : state) {
    benchmark::DoNotOptimize(reader.dev_read(0x37));
    reader.clear();
  }
}
BENCHMARK(BM_InProcessBareRead);

void BM_InProcessLockedRead(benchmark::State& state) {
  Chip chip;
  LockedModel reader(chip);
  for (auto _ : state) {
    benchmark::DoNotOptimize(reader.dev_read(0x37));
    reader.clear();
  }
}
BENCHMARK(BM_InProcessLockedRead);

// The two in-process reads alternated in one loop, in batches (a read is a few tens of
// nanoseconds, about what reading the clock costs); lock_ratio is the locked reads' time over the
// bare ones'.
void BM_Paired_InProcessLockedRead(benchmark::State& state) {
  constexpr int kBatch = 64;
  Chip bare_chip;
  dcf::mfrc522::testing::ModelReader bare(bare_chip);
  Chip locked_chip;
  LockedModel locked(locked_chip);
  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state,
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          benchmark::DoNotOptimize(bare.dev_read(0x37));
          bare.clear();
        }
      },
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          benchmark::DoNotOptimize(locked.dev_read(0x37));
          locked.clear();
        }
      });
  state.counters["lock_ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations() * kBatch);
}
BENCHMARK(BM_Paired_InProcessLockedRead);

const dcf::mfrc522::ReaderOptions kStation{
    .bus = 0, .device = 1, .pin_rst = 13, .pin_irq = 12, .pin_mode = dcf::mfrc522::PinMode::BCM};

// Through the simulator program, the bare driver's read and the bus-locked one alternate in one
// loop on the same device; compared by the medians of their times, as each is a round trip to
// another process, whose wake-ups on a busy machine vary more than the lock costs. The lock's
// few tens of nanoseconds are lost in a round trip of about ten microseconds: the locked read is
// at this floor by nature, so locked_over_bare is a figure (about 1), and the program's floor
// ratio is the in-process one.
void BM_SimulatedLockedRead(benchmark::State& state) {
  dcf::testing::DeviceSimulator sim({"mfrc522"});
  dcf::testing::ScopedSimDir env(sim.dir());
  sim.control({"trace", "off"});
  auto bare = dcf::mfrc522::RFID::open(kStation);
  auto locked = dcf::rfid::RfidRC522::open(bus_lock(), kStation);
  const dcf::bench::PairedMedians times = dcf::bench::paired_medians(
      state, [&] { benchmark::DoNotOptimize(bare->dev_read(0x37)); },
      [&] { benchmark::DoNotOptimize(locked->dev_read(0x37)); });
  state.counters["bare_ns"] = times.bare_ns;
  state.counters["median_ns"] = times.ours_ns;
  state.counters["locked_over_bare"] = times.ratio();
}
BENCHMARK(BM_SimulatedLockedRead)->UseRealTime();

}  // namespace
