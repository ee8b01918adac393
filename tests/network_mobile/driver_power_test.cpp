// The driver's power sequences, status waits and boot against the modem model, on the manual
// clock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "log/log_handler.hpp"
#include "network/mobile/controller.hpp"
#include "network/mobile/exceptions.hpp"
#include "network/mobile/layer_stop.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/network_mobile/driver_world.hpp"
#include "tests/network_mobile/step_clock.hpp"
#include "toolbox/errors.hpp"

namespace dcf::network::mobile {
namespace {

using testing::DriverWorld;
using testing::StepClock;
using testing::TestDriver;
using Strings = std::vector<std::string>;
using toolbox::Json;

// A controller that lacks an operation cannot be made.
struct PartialController : MobileController {
  PartialController() : MobileController("PartialController") {}
  void boot() override {}
};
static_assert(std::is_abstract_v<PartialController>);
static_assert(!std::is_abstract_v<a7672e::A7672E>);

struct DriverPowerTest : ::testing::Test {
  DriverWorld world;
  StepClock clock;
  platform::ScopedClock scoped{clock};
  // Made by the logging service first, so that the capture's level holds.
  log::Logger& logger = log::LogHandler::instance().get_logger("A7672E");
  dcf::testing::LogCapture capture{"A7672E"};

  // The writes after the driver's own line requests.
  Strings writes_since(std::size_t before) const {
    Strings all = world.gpio_writes();
    return Strings(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
};

TEST_F(DriverPowerTest, SequencesDriveTheLinesInOrderWithTheirPauses) {
  TestDriver driver;
  EXPECT_TRUE(
      capture.contains(log::DEBUG,
                       "Pinout - cpup_4g_dc_on_pin: 3, cpup_4g_power_on_pin: 4, "
                       "cpup_4g_reset_pin: 5, cpup_4g_boot_pin: 43, cpup_4g_status_pin: 42"));
  // Built at the levels a power-on leaves: the running module is not disturbed.
  EXPECT_TRUE(world.gpio_writes().empty());
  EXPECT_EQ(world.sim.modem({"power"}), "running");

  // The status line stays high for 0.6 s after the long press.
  world.sim.simulator().control({"drive", "42", "1"});
  clock.after(8.6, [&] { world.sim.simulator().control({"drive", "42", "0"}); });
  driver._turn_off();
  EXPECT_EQ(world.gpio_writes(), (Strings{"gpio43 write 1", "gpio5 write 0", "gpio4 write 0",
                                          "gpio4 write 1", "gpio4 write 0", "gpio3 write 0"}));
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{1, 2, 3, 2, 0.2, 0.2, 0.2}));
  EXPECT_TRUE(capture.contains(log::INFO, "Module is down"));

  clock.clear_sleeps();
  const std::size_t before = world.gpio_writes().size();
  driver._turn_on();
  EXPECT_EQ(writes_since(before),
            (Strings{"gpio3 write 0", "gpio5 write 0", "gpio4 write 0", "gpio43 write 1",
                     "gpio3 write 1", "gpio4 write 1", "gpio4 write 0"}));
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{1, 2, 5, 0.1}));
}

TEST_F(DriverPowerTest, StatusWaits) {
  TestDriver driver;
  // Already high: both lines, no pause.
  driver._wait_gpio_status_pin(30);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_TRUE(capture.contains(log::INFO, "check_gpio_status_pin| Waiting for cpup_4g_status_pin"));
  EXPECT_TRUE(capture.contains(log::INFO, "check_gpio_status_pin| raised cpup_4g_status_pin"));
  // A time-out of 0 reads nothing, though the line is high.
  try {
    driver._wait_gpio_status_pin(0);
    FAIL() << "no error";
  } catch (const dcf::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "Status pin not set to 1 after 0 seconds");
  }
  EXPECT_TRUE(clock.sleeps().empty());
  // Never high: reads 0.5 s apart until 30 s have passed.
  world.sim.simulator().control({"drive", "42", "0"});
  try {
    driver._wait_gpio_status_pin(30);
    FAIL() << "no error";
  } catch (const dcf::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "Status pin not set to 1 after 30 seconds");
  }
  EXPECT_EQ(clock.sleeps(), std::vector<double>(60, 0.5));
  // Never falling: after 10 s of reads, one warning and the supply is cut anyway.
  clock.clear_sleeps();
  world.sim.simulator().control({"drive", "42", "1"});
  driver._turn_off();
  std::vector<double> expected = {1, 2, 3, 2};
  expected.insert(expected.end(), 50, 0.2);
  EXPECT_EQ(clock.sleeps(), expected);
  EXPECT_TRUE(capture.contains(log::WARNING,
                               "Status pin still 1 after 10 seconds. Cutting the supply anyway"));
  EXPECT_EQ(world.gpio_writes().back(), "gpio3 write 0");
}

TEST_F(DriverPowerTest, BootAgainstThePowerModelAndTheModem) {
  world.instant_power();
  TestDriver driver;
  capture.clear();
  driver.boot();
  const std::string port = world.sim.simulator().dir() + "/dev/ttyUSB2";
  EXPECT_TRUE(capture.contains(log::INFO, "Found device " + port));
  EXPECT_TRUE(capture.contains(log::INFO,
                               "Setting up USB network in DHCP/Private IP mode. Network address: "
                               "192.168.155, start: 100 ..."));
  EXPECT_EQ(capture.messages().back(), "Module initialized");
  EXPECT_EQ(world.sim.wait_received(6),
            (Strings{"\n", "\n", "\n", "AT", "AT+CMEE=1", "AT+USBNETIP=0,155,100"}));
  Strings power;
  for (const std::string& line : world.sim.trace()) {
    if (line.starts_with("power ")) {
      power.push_back(line);
    }
  }
  EXPECT_EQ(power, (Strings{"power stopping", "power off", "power booting", "power running"}));
}

TEST_F(DriverPowerTest, BootInPublicModeAndWithAnAnswerMissingTwice) {
  world.instant_power();
  // In public mode the (here broken) private network setting is not read.
  world.store.set_config("NETWORK", "usbnet_ip_mode", 1);
  world.store.set_config("NETWORK", "mobile_ip", Json{{"net", 1}});
  world.sim.answer("AT", Json::array({{{"silent", true}}, {{"silent", true}}}));
  TestDriver driver;
  driver.boot();
  EXPECT_EQ(world.sim.wait_received(8),
            (Strings{"\n", "\n", "\n", "AT", "AT", "AT", "AT+CMEE=1", "AT+USBNETIP=1"}));
  EXPECT_TRUE(capture.contains(log::INFO,
                               "Setting up USB network in Public IP mode. IP will be assigned "
                               "automatically by the network."));
  EXPECT_EQ(capture.messages().back(), "Module initialized");
}

TEST(DriverStopTest, AStopEndsABootAtOnce) {
  DriverWorld world;
  TestDriver driver;
  auto boot = std::async(std::launch::async, [&] { driver.boot(); });
  // The boot is in the power-off sequence's pauses (8 s of them) when the station stops.
  for (int i = 0; i < 2000 && world.gpio_writes().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(world.gpio_writes().empty());
  LayerStop::request();
  ASSERT_EQ(boot.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_THROW(boot.get(), ModemStopped);
}

}  // namespace
}  // namespace dcf::network::mobile
