// The driver's queries and its reset against the modem model.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log/log_handler.hpp"
#include "network/mobile/a7672e/registration_commands.hpp"
#include "network/mobile/a7672e/sim_commands.hpp"
#include "network/mobile/at_command.hpp"
#include "network/mobile/exceptions.hpp"
#include "platform/clock.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/network_mobile/driver_world.hpp"
#include "toolbox/errors.hpp"

namespace dcf::network::mobile {
namespace {

using testing::DriverWorld;
using testing::TestDriver;
using toolbox::Json;
using Strings = std::vector<std::string>;

struct DriverQueriesTest : ::testing::Test {
  DriverWorld world;
  log::Logger& logger = log::LogHandler::instance().get_logger("A7672E");
  dcf::testing::LogCapture capture{"A7672E"};
};

TEST_F(DriverQueriesTest, SignalQualityIdentityAndSim) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  TestDriver driver;
  world.sim.set("rssi", 99);
  world.sim.set("ber", 99);
  EXPECT_EQ(driver.query_signal_quality(), Json({{"rssi", 99}, {"ber", 99}}));
  EXPECT_TRUE(capture.contains(log::INFO, "Getting signal quality ..."));
  // Two failures, then the third attempt's answer.
  world.sim.answer("AT+CSQ", Json::array({{{"lines", {"ERROR"}}}, {{"lines", {"ERROR"}}}}));
  EXPECT_EQ(driver.query_signal_quality(), Json({{"rssi", 99}, {"ber", 99}}));
  // Three failures: the error after two 0.2 s waits.
  clock.clear_sleeps();
  world.sim.answer("AT+CSQ", {{"lines", {"ERROR"}}});
  EXPECT_THROW(driver.query_signal_quality(), ATCommandException);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.2, 0.2}));

  EXPECT_EQ(driver.get_imei(), "861234050123458");
  world.sim.set("imei", nullptr);
  EXPECT_EQ(driver.get_imei(), std::nullopt);
  world.sim.answer("ATI", {{"lines", {"Time: 12:30:00", "OK"}}});
  const std::size_t before = world.sim.received().size();
  EXPECT_THROW(driver.get_imei(), ATCommandException);
  EXPECT_EQ(world.sim.wait_received(before + 3).size(), before + 3);

  EXPECT_EQ(driver.get_iccid(), "89330123456789012345");
  EXPECT_TRUE(driver.sim_ready());
  world.sim.set("cmee", 1);
  world.sim.set("sim", "absent");
  EXPECT_FALSE(driver.sim_ready());
  world.sim.set("sim", "SIM PIN");
  const std::size_t exchanges = world.sim.received().size();
  try {
    driver.sim_ready();
    FAIL() << "no error";
  } catch (const SimNotReady& e) {
    EXPECT_STREQ(e.what(), "The SIM card is not ready: SIM PIN");
    EXPECT_EQ(e.state(), "SIM PIN");
  }
  EXPECT_EQ(world.sim.wait_received(exchanges + 1).size(), exchanges + 1);
}

TEST_F(DriverQueriesTest, AResetWhosePortIsGoneRunsNoPostResetRoutine) {
  TestDriver driver;
  ATBaseCommand::set_device(world.sim.simulator().dir() + "/dev/ttyUSB7");
  EXPECT_THROW(driver.reset_modem(), ATCommandException);
  EXPECT_TRUE(capture.contains(log::WARNING, "Resetting modem ..."));
  EXPECT_FALSE(capture.contains(log::DEBUG, "_post_reset_routine| Start"));
}

TEST_F(DriverQueriesTest, AResetAfterWhichThePortComesBackUnderANewPath) {
  // In real time: the module drops its port right after the reset command and is back 0.3 s
  // later, listed under another name.
  TestDriver driver;
  world.sim.set("boot_s", 0.3);
  world.sim.set("port_name", "ttyUSB5");
  driver.reset_modem();
  const std::string port = world.sim.simulator().dir() + "/dev/ttyUSB5";
  EXPECT_TRUE(capture.contains(log::INFO, "Found device " + port));
  EXPECT_EQ(ATBaseCommand::device(), port);
  const Strings received = world.sim.wait_received(7);
  EXPECT_EQ(received,
            (Strings{"AT+CRESET", "\n", "\n", "\n", "AT", "AT+CMEE=1", "AT+USBNETIP=0,155,100"}));
  EXPECT_EQ(world.sim.modem({"power"}), "running");
}

TEST_F(DriverQueriesTest, TheModemPlaysItsRegistrationPlanFromItsStart) {
  world.sim.set("boot_s", 0.1);
  world.sim.set("registration", Json::array({{{"creg", 0}, {"cereg", 2}, {"cgreg", 2}},
                                             {{"after_s", 1.0}, {"cereg", 1}}}));
  a7672e::ResetModemCommand().execute();
  world.sim.settle_resets(1);
  auto stat = [] {
    return a7672e::EPSNetworkRegistrationStatus().execute({.timeout = 5})["stat"].get<int>();
  };
  int seen = stat();
  EXPECT_EQ(seen, 2);
  for (int i = 0; i < 500 && seen != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = stat();
  }
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace dcf::network::mobile
