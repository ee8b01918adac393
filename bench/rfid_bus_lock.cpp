// One register read through the service's bus-locked reader against the bare driver's, both on
// the reader chip model in this process (so the lock's own cost shows) and through the device
// simulator program (the station's emulator set-up).
#include <benchmark/benchmark.h>

#include "bench/floor.hpp"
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

const dcf::mfrc522::ReaderOptions kStation{
    .bus = 0, .device = 1, .pin_rst = 13, .pin_irq = 12, .pin_mode = dcf::mfrc522::PinMode::BCM};

void BM_SimulatedBareRead(benchmark::State& state) {
  dcf::testing::DeviceSimulator sim({"mfrc522"});
  dcf::testing::ScopedSimDir env(sim.dir());
  sim.control({"trace", "off"});
  auto reader = dcf::mfrc522::RFID::open(kStation);
  for (auto _ : state) {
    benchmark::DoNotOptimize(reader->dev_read(0x37));
  }
}
BENCHMARK(BM_SimulatedBareRead);

void BM_SimulatedLockedRead(benchmark::State& state) {
  dcf::testing::DeviceSimulator sim({"mfrc522"});
  dcf::testing::ScopedSimDir env(sim.dir());
  sim.control({"trace", "off"});
  auto reader = dcf::rfid::RfidRC522::open(bus_lock(), kStation);
  for (auto _ : state) {
    benchmark::DoNotOptimize(reader->dev_read(0x37));
  }
}
BENCHMARK(BM_SimulatedLockedRead);

DCF_BENCH_FLOOR(BM_InProcessLockedRead, BM_InProcessBareRead);
DCF_BENCH_FLOOR(BM_SimulatedLockedRead, BM_SimulatedBareRead);

}  // namespace
