// One whole programming run of the firmware image against the board model's bootloader, with the
// specified 3 ms pauses of every frame exchange (the other delays at their shortest). Reports the
// run's wall time relative to the sum of those pauses.
#include <benchmark/benchmark.h>

#include "platform/clock.hpp"
#include "sim/devices/simulator.hpp"
#include "sim/stm32/board_model.hpp"
#include "src/stm32/stm32.hpp"
#include "src/stm32/stmhex.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/src/stm32/station.hpp"

namespace {

using namespace dcf::morlan::stm32;

void BM_WholeProgrammingRun(benchmark::State& state) {
  testing::prepare_station();
  dcf::testing::TempDir dir("dcf-bench-programming");
  std::vector<std::unique_ptr<dcf::sim::DeviceModel>> models;
  models.push_back(std::make_unique<dcf::sim::Stm32BoardModel>(dcf::sim::ModelOptions{
      {"version", "1.4"}, {"erase_ms", "0"}, {"boot_ms", "0"}, {"window_ms", "2000"}}));
  dcf::sim::DeviceSimulator sim(dir.path().string(), std::move(models));
  sim.start();
  ::setenv("DCF_SIM_DIR", dir.path().c_str(), 1);
  SpiStm32 link;
  dcf::log::LogHandler::instance().get_logger("SpiStm32").set_level(dcf::log::WARNING);
  const auto frames = dcf::stm32::build_data_frame_list(STM_HEX);
  const double pauses = 2 * static_cast<double>(2 * frames.size() - 1) *
                        dcf::stm32::Stm32Programmer::UPDATE_DATA_FRAME_DELAY;
  double wall = 0;
  for (auto _ : state) {
    dcf::stm32::Stm32Programmer programmer({.logger = dcf::log::get_logger("SpiStm32"),
                                            .bus_lock = dcf::toolbox::SpiLockManager::get_lock(0),
                                            .stm_spi = *link.spi,
                                            .stm_hex_version = "1.5",
                                            .stm_hex = STM_HEX,
                                            .get_version_func = [&] { return link.get_version(); },
                                            .reset_stm_func = [&] { link.hardware_reset(); },
                                            .sleep_delete_flash = 0,
                                            .bootloader_wakeup_delay = 0,
                                            .boot_delay = 0.05});
    sim.control({"model", "stm32", "set", "version", "1.4"});
    const auto start = std::chrono::steady_clock::now();
    programmer.program_firmware();
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["pauses_s"] = pauses;
  state.counters["wall_s"] = wall;
  state.counters["wall_over_pauses"] = wall / pauses;
}
BENCHMARK(BM_WholeProgrammingRun)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
