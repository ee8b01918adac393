// The mobile utilities facade against the modem model and the Redis pair, on the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "log/log_handler.hpp"
#include "network/mobile/at_command.hpp"
#include "network/mobile/exceptions.hpp"
#include "network/mobile/mobileutils.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/network_mobile/facade_fixture.hpp"
#include "tests/network_mobile/setup_wire.hpp"
#include "tests/network_mobile/step_clock.hpp"
#include "toolbox/errors.hpp"

namespace dcf::network::mobile {
namespace {

using testing::FacadeTest;
using toolbox::Json;
using Strings = std::vector<std::string>;

// The manual-clock time a boot of the driver takes with an instant module: the power-off
// sequence, the pause, the power-on sequence and the post-reset routine's two pauses.
constexpr double BOOT_S = 8 + 1 + 8.1 + 2;

TEST_F(FacadeTest, ConstructionNeedsTheInterfaceName) {
  MobileUtils::set_network_interface(std::nullopt);
  ReadyEvent* before = ATBaseCommand::device_initialized_event();
  try {
    MobileUtils::instance();
    FAIL() << "no error";
  } catch (const dcf::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Network interface 'None' is not valid");
  }
  EXPECT_EQ(ATBaseCommand::device_initialized_event(), before);
  MobileUtils::set_network_interface("4g");
  MobileUtils& facade = MobileUtils::instance();
  EXPECT_NE(ATBaseCommand::device_initialized_event(), before);
  EXPECT_FALSE(ready());
  EXPECT_EQ(facade.signal_state(), Json::object());
  EXPECT_EQ(facade.signal_state().value("rssi", 0), 0);
}

TEST_F(FacadeTest, TheInterfaceWait) {
  // "4g" appears 10 s into the wait.
  world.sim.set("interface", nullptr);
  clock.after(BOOT_S + 10, [this] { world.sim.set("interface", "4g"); });
  MobileUtils& facade = MobileUtils::instance();
  facade.boot_module();
  EXPECT_TRUE(ready());
  EXPECT_TRUE(facade_log.contains(
      log::INFO, "_wait_for_interface_creation attempt 11 - Elapsed time 10.000s."));
  EXPECT_TRUE(facade_log.contains(
      log::WARNING,
      "_wait_for_interface_creation failed due to exception: 4g interface has not been created. "
      "Retrying..."));
  EXPECT_EQ(facade_log.messages().back(), "4g interface created successfully");
}

TEST_F(FacadeTest, AnInterfaceThatNeverComes) {
  world.sim.set("interface", nullptr);
  MobileUtils& facade = MobileUtils::instance();
  try {
    facade.boot_module();
    FAIL() << "no error";
  } catch (const dcf::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "4g interface has not been created");
  }
  EXPECT_FALSE(ready());
  EXPECT_EQ(facade_log.messages().back(),
            "_wait_for_interface_creation failed after 31 attempts. Elapsed time: 30.000s.");
}

TEST_F(FacadeTest, SetUps) {
  MobileUtils& facade = booted();
  std::size_t before = world.sim.received().size();
  facade.setup();
  Strings first = received_since(before);
  EXPECT_EQ(std::count(first.begin(), first.end(), "AT+CRESET"), 0);
  EXPECT_EQ(stored("iccid"), "8933012345678901234");
  EXPECT_EQ(stored("apn"), "orange");

  // Every later set-up resets the module before it reads the ICCID, and what is to be read of
  // its network interface (the data usage) is read right before.
  std::vector<std::size_t> hooked;  // the commands received when the hook ran
  facade.set_before_modem_reset([&] { hooked.push_back(world.sim.received().size()); });
  before = world.sim.received().size();
  facade.setup();
  const Strings second = received_since(before);
  const auto reset = std::find(second.begin(), second.end(), "AT+CRESET");
  ASSERT_NE(reset, second.end());
  EXPECT_LT(reset, std::find(second.begin(), second.end(), "AT+CICCID"));
  EXPECT_EQ(*std::prev(reset), "AT+CPIN?");
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked.front(), before + static_cast<std::size_t>(reset - second.begin()));
  facade.set_before_modem_reset(nullptr);

  // No SIM: no value for the ICCID, no APN, and no error.
  world.sim.set("sim", "absent");
  facade.setup();
  EXPECT_TRUE(stored("iccid") == "null");
  EXPECT_EQ(stored("apn"), "");
  EXPECT_TRUE(facade_log.contains(log::WARNING, "SIM is not ready. Skipping 4G configuration ..."));

  // A SIM waiting for its PIN: the error line names the state, and the error leaves the set-up.
  world.sim.set("sim", "SIM PIN");
  EXPECT_THROW(facade.setup(), SimNotReady);
  EXPECT_TRUE(logged(facade_log, log::ERROR,
                     "4G setup stopped: the SIM card is not ready (SIM PIN: The SIM card is locked "
                     "and requires a PIN.)"));
  EXPECT_FALSE(logged(facade_log, log::ERROR, "Unknown exception during 4G setup."));
  EXPECT_TRUE(stored("iccid") == "null");

  // The APN set-up fails: no APN, the ICCID kept.
  world.sim.set("sim", "READY");
  world.sim.set("dns", nullptr);
  EXPECT_THROW(facade.setup(), dcf::RuntimeError);
  EXPECT_EQ(stored("apn"), "");
  EXPECT_EQ(stored("iccid"), "8933012345678901234");

  // No active context: an empty APN, and the set-up ends normally.
  world.sim.set("dns", Json{"10.111.1.1", "10.111.1.2"});
  world.sim.answer("AT+CGACT?", {{"lines", {"+CGACT: 1,0", "OK"}}});
  facade.setup();
  EXPECT_EQ(stored("apn"), "");
}

// A SIM that waits for its PIN: one read of the SIM per pause, the pause doubling from 10 s to
// 600 s, and one error line with each; a ready SIM starts the pauses over.
TEST_F(FacadeTest, ASimWaitingForItsPinIsReadOncePerGrowingPause) {
  MobileUtils& facade = booted();
  world.sim.set("sim", "SIM PIN");
  const auto attempt = [&] {
    const std::size_t before = world.sim.received().size();
    clock.clear_sleeps();
    facade_log.clear();
    EXPECT_THROW(facade.setup(), SimNotReady);
    const Strings wire = received_since(before);
    EXPECT_EQ(std::count(wire.begin(), wire.end(), "AT+CPIN?"), 1);
    const auto lines = facade_log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& line) { return line.level == log::ERROR; }),
              1);
    // The pause is what was left of it at the set-up's start: to the millisecond.
    const std::vector<double> sleeps = clock.sleeps();
    return sleeps.empty() ? 0.0 : std::round(sleeps.front() * 1000) / 1000;
  };
  std::vector<double> waited;
  for (const int next : {10, 20, 40, 80, 160, 320, 600, 600}) {
    SCOPED_TRACE(next);
    waited.push_back(attempt());
    EXPECT_TRUE(facade_log.contains(log::WARNING,
                                    "The SIM is read again in " + std::to_string(next) +
                                        " seconds (SIM: The SIM card is locked and requires a "
                                        "PIN.)"));
  }
  EXPECT_EQ(waited, (std::vector<double>{0, 10, 20, 40, 80, 160, 320, 600}));
  EXPECT_EQ(facade.sim_state(), "SIM PIN");
  EXPECT_EQ(MobileUtils::sim_state_text("SIM PIN"), "The SIM card is locked and requires a PIN.");

  // The PIN is entered: after the pause that was announced, the set-up goes through.
  world.sim.set("sim", "READY");
  clock.clear_sleeps();
  facade.setup();
  ASSERT_FALSE(clock.sleeps().empty());
  EXPECT_NEAR(clock.sleeps().front(), 600.0, 1e-3);
  EXPECT_EQ(facade.sim_state(), "READY");
  world.sim.set("sim", "SIM PUK");
  EXPECT_EQ(attempt(), 0.0);
  EXPECT_TRUE(facade_log.contains(
      log::WARNING,
      "The SIM is read again in 10 seconds (SIM: The SIM card is blocked, and a PUK (Personal "
      "Unlock Key) is needed.)"));

  // A setting change ends the pause of the next set-up: the SIM is read at once, and the pauses
  // go on growing.
  facade_log.clear();
  EXPECT_FALSE(facade.end_sim_pause());  // no set-up pauses
  bool ended = false;
  clock.on_every_sleep([&] {
    if (!ended) {
      ended = true;
      EXPECT_TRUE(facade.end_sim_pause());
    }
  });
  EXPECT_THROW(facade.setup(), SimNotReady);
  clock.on_every_sleep(nullptr);
  EXPECT_TRUE(
      facade_log.contains(log::INFO, "A setting change ends the pause: the SIM is read now"));
  EXPECT_TRUE(facade_log.contains(
      log::WARNING,
      "The SIM is read again in 20 seconds (SIM: The SIM card is blocked, and a PUK (Personal "
      "Unlock Key) is needed.)"));
}

TEST_F(FacadeTest, IdentityAndSignal) {
  // Before the first boot the IMEI is not asked: no value at once, and no wait for the modem.
  const std::size_t before_boot = world.sim.received().size();
  EXPECT_EQ(MobileUtils::instance().imei(), std::nullopt);
  EXPECT_EQ(clock.sleeps(), std::vector<double>{});
  EXPECT_EQ(received_since(before_boot), Strings{});

  MobileUtils& facade = booted();
  // The IMEI is asked once.
  const std::size_t before = world.sim.received().size();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(facade.imei(), "861234050123458");
  }
  EXPECT_EQ(received_since(before), Strings{"ATI"});
  EXPECT_EQ(facade.iccid(), "89330123456789012345");

  toolbox::Singleton<MobileUtils>::reset_instances();
  MobileUtils& fresh = booted();
  world.sim.answer("ATI", {{"silent", true}});
  EXPECT_EQ(fresh.imei(), std::nullopt);
  world.sim.answer("ATI", nullptr);
  EXPECT_EQ(fresh.imei(), "861234050123458");

  EXPECT_EQ(fresh.query_signal_quality(), Json({{"rssi", 23}, {"ber", 99}}));
  EXPECT_EQ(fresh.signal_state(), Json({{"rssi", 23}, {"ber", 99}}));
  world.sim.answer("AT+CSQ", {{"lines", {"ERROR"}}});
  EXPECT_EQ(fresh.query_signal_quality(), Json::object());
  EXPECT_EQ(fresh.signal_state(), Json::object());
  EXPECT_TRUE(facade_log.contains(log::ERROR,
                                  "Could not query signal quality. AT command did not return OK"));
}

TEST_F(FacadeTest, OneStartsRoad) {
  world.sim.set("contexts", Json::array());
  world.sim.set("imsi", "214031234567890");
  MobileUtils& facade = MobileUtils::instance();
  facade.boot_module();
  facade.setup();
  Strings wire = {"\n", "\n", "\n", "AT", "AT+CMEE=1", "AT+USBNETIP=0,155,100"};
  wire.insert(wire.end(), testing::FIRST_SETUP_WIRE.begin(), testing::FIRST_SETUP_WIRE.end());
  EXPECT_EQ(world.sim.wait_received(wire.size()), wire);
  EXPECT_TRUE(driver_log.contains(log::CRITICAL, "APN configured successfully"));
  EXPECT_TRUE(driver_log.contains(log::INFO, "Active APN: orangeworld"));
  EXPECT_EQ(stored("iccid"), "8933012345678901234");
  EXPECT_EQ(stored("apn"), "orangeworld");
}

}  // namespace
}  // namespace dcf::network::mobile
