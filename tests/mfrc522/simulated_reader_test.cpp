// The driver on its device seams against the reader chip model of the device simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "mfrc522/rfid.hpp"
#include "platform/gpio/gpio_line.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "toolbox/errors.hpp"

namespace dcf::mfrc522 {
namespace {

using dcf::testing::DeviceSimulator;
using dcf::testing::ScopedSimDir;

// The trace without its stamps.
std::vector<std::string> events(const DeviceSimulator& sim) {
  std::vector<std::string> out;
  for (const std::string& line : sim.trace_lines()) {
    const size_t blank = line.find(' ');
    out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
  }
  return out;
}

TEST(SimulatedReader, DefaultWiringChipEnableAndCleanup) {
  // The driver's defaults: SPI 0.0, reset on header pin 22 (GPIO 25), IRQ on pin 18 (GPIO 24).
  DeviceSimulator sim({"mfrc522:spi=0.0,irq=24"});
  ScopedSimDir env(sim.dir());
  std::unique_ptr<RFID> reader = RFID::open({});
  EXPECT_EQ(reader->dev_read(0x37), 0x92);
  const std::vector<std::string> trace = events(sim);
  auto has = [&](const std::string& event) {
    return std::find(trace.begin(), trace.end(), event) != trace.end();
  };
  EXPECT_TRUE(has("gpio25 request output 1"));
  EXPECT_TRUE(has("gpio24 request input-pull-up"));
  EXPECT_TRUE(has("spi0.0 speed 1000000"));
  EXPECT_TRUE(has("spi0.0 xfer ee00 0092"));

  // Chip enable on GPIO 7: low exactly around each transfer.
  DeviceSimulator ce_sim({"mfrc522:spi=0.1,irq=12"});
  ScopedSimDir ce_env(ce_sim.dir());
  std::unique_ptr<RFID> ce_reader = RFID::open(
      {.bus = 0, .device = 1, .pin_rst = 13, .pin_ce = 7, .pin_irq = 12, .pin_mode = PinMode::BCM});
  auto other = platform::request_output(5, true);  // a line of someone else in the process
  const size_t before = events(ce_sim).size();
  ce_reader->dev_write(0x2A, 0x8D);
  std::vector<std::string> after = events(ce_sim);
  after.erase(after.begin(), after.begin() + static_cast<long>(before));
  EXPECT_EQ(after,
            (std::vector<std::string>{"gpio7 write 0", "spi0.1 xfer 548d 0000", "gpio7 write 1"}));

  ce_reader->cleanup();
  after = events(ce_sim);
  for (const char* released : {"gpio13 release", "gpio7 release", "gpio12 release"}) {
    EXPECT_NE(std::find(after.begin(), after.end(), released), after.end()) << released;
  }
  EXPECT_EQ(std::find(after.begin(), after.end(), "gpio5 release"), after.end());
  other->write(false);  // still ours
}

TEST(SimulatedReader, CardsThroughTheControlInterface) {
  DeviceSimulator sim({"mfrc522"});
  ScopedSimDir env(sim.dir());
  std::unique_ptr<RFID> reader =
      RFID::open({.bus = 0, .device = 1, .pin_rst = 13, .pin_irq = 12, .pin_mode = PinMode::BCM});
  EXPECT_EQ(reader->read_id(), std::nullopt);

  // A card placed while the reader waits ends the wait through a falling edge of the IRQ line.
  std::thread presenter([&] {
    // Two attempts (REQA with StartSend) went by without a card.
    dcf::testing::wait_until([&] {
      int attempts = 0;
      for (const std::string& event : events(sim)) {
        attempts += event.starts_with("spi0.1 xfer 1a87");
      }
      return attempts >= 2;
    });
    sim.control({"model", "mfrc522", "card", "place", "042f4d6e134a80"});
  });
  reader->wait_for_tag(0);
  presenter.join();
  EXPECT_EQ(reader->read_id(), (Bytes{0x04, 0x2F, 0x4D, 0x6E, 0x13, 0x4A, 0x80}));

  sim.control({"model", "mfrc522", "card", "place", "04a23b1c"});
  reader->init();
  EXPECT_EQ(reader->read_id(), std::nullopt);  // two cards collide

  sim.control({"model", "mfrc522", "card", "clear"});
  sim.control({"model", "mfrc522", "unplugged", "on"});
  EXPECT_EQ(reader->dev_read(0x37), 0);
  EXPECT_THROW(sim.control({"model", "mfrc522", "card", "place", "04a2"}), std::runtime_error);
}

}  // namespace
}  // namespace dcf::mfrc522
