/*
 * Starts a simulated board in a temporary directory, points the whole process at it through
 * DCF_SIM_DIR, then builds the link.
 */
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sim/devices/simulator.hpp"
#include "sim/stm32/board_model.hpp"
#include "src/stm32/stm32.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/src/stm32/station.hpp"

namespace dcf::bench {

// The production power-stage link to the board model of a device simulator in this process.
struct Stm32Board {
  explicit Stm32Board(const std::string& folder_prefix) : dir(folder_prefix) {
    morlan::stm32::testing::prepare_station();
    std::vector<std::unique_ptr<sim::DeviceModel>> models;
    models.push_back(std::make_unique<sim::Stm32BoardModel>());
    sim = std::make_unique<sim::DeviceSimulator>(dir.path().string(), std::move(models));
    sim->start();
    ::setenv("DCF_SIM_DIR", dir.path().c_str(), 1);
    // Built last, once the simulator has started and DCF_SIM_DIR names its directory.
    link = std::make_unique<morlan::stm32::SpiStm32>();
  }
  // Declaration order matters: destruction runs in reverse, so the link goes first, then the
  // simulator, and the directory last.
  dcf::testing::TempDir dir;
  std::unique_ptr<sim::DeviceSimulator> sim;
  std::unique_ptr<morlan::stm32::SpiStm32> link;
};

}  // namespace dcf::bench
