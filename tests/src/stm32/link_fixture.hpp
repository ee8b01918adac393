#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "src/stm32/stm32.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/src/stm32/station.hpp"

namespace dcf::morlan::stm32::testing {

// A power-stage board model (and a loopback device on SPI 0.1) in the device simulator, the
// test clock, and a link made against them.
class LinkTest : public ::testing::Test {
 protected:
  explicit LinkTest(std::vector<std::string> models = {"stm32", "loopback:devices=0.1"});
  void SetUp() override;

  std::string board(const std::vector<std::string>& args) const;
  // The trace lines without their stamps.
  std::vector<std::string> trace() const;

  dcf::testing::DeviceSimulator sim;
  dcf::testing::ScopedSimDir env;
  platform::ManualClock clock;
  platform::ScopedClock scoped_clock{clock};
  std::unique_ptr<SpiStm32> link;
};

// Reads the link's protected members for the tests.
struct LinkAccess : SpiStm32 {
  static toolbox::IpcMutex& transaction_lock(SpiStm32& l) {
    return *static_cast<LinkAccess&>(l)._transaction_lock;
  }
  static toolbox::IpcMutex& bus_lock(SpiStm32& l) { return *static_cast<LinkAccess&>(l)._bus_lock; }
};

}  // namespace dcf::morlan::stm32::testing
