// The AT port lost and found again: a modem that restarts by itself, its port back under another
// name, and the error mode that a restart resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log/log_handler.hpp"
#include "network/mobile/at_command.hpp"
#include "network/mobile/mobileutils.hpp"
#include "platform/clock.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/network_mobile/facade_fixture.hpp"

namespace dcf::network::mobile {
namespace {

using toolbox::Json;
using Strings = std::vector<std::string>;

const Json SIGNAL = {{"rssi", 23}, {"ber", 99}};

// The facade, and the AT layer's warnings.
struct PortReturnTest : testing::FacadeTest {
  log::Logger& at_logger = log::LogHandler::instance().get_logger("ATCommand");
  dcf::testing::LogCapture at_log{"ATCommand", log::WARNING};
};

// The module restarts by itself (as after a USB reset) and its port comes back a second later as
// ttyUSB5: the next query finds it, wakes the module and sets the numeric error reports again.
TEST_F(PortReturnTest, TheModemRestartsUnderAnotherPortName) {
  MobileUtils& facade = booted();
  ASSERT_EQ(facade.query_signal_quality(), SIGNAL);
  const std::string old_port = world.sim.port();
  ASSERT_TRUE(old_port.ends_with("/ttyUSB2"));
  // The port's return takes real time: so does the search for it.
  platform::RealClock real;
  platform::ScopedClock on_real(real);
  world.sim.set("boot_s", 1.0);
  const std::size_t before = world.sim.received().size();
  world.sim.set("restart", "ttyUSB5");
  EXPECT_EQ(facade.query_signal_quality(), SIGNAL);
  const std::string new_port = world.sim.port();
  ASSERT_TRUE(new_port.ends_with("/ttyUSB5"));
  EXPECT_EQ(ATBaseCommand::device(), new_port);
  EXPECT_FALSE(ATBaseCommand::port_lost());
  EXPECT_TRUE(logged(at_log, log::WARNING, "The AT port is lost ("));
  EXPECT_TRUE(driver_log.contains(log::INFO, "Found device " + new_port));
  EXPECT_EQ(received_since(before), (Strings{"\n", "\n", "\n", "AT", "AT+CMEE=1", "AT+CSQ"}));
  EXPECT_EQ(world.sim.modem({"get", "cmee"}), "1");

  // Later queries go straight to the port found.
  const std::size_t later = world.sim.received().size();
  at_log.clear();
  EXPECT_EQ(facade.query_signal_quality(), SIGNAL);
  EXPECT_EQ(received_since(later), Strings{"AT+CSQ"});
  EXPECT_TRUE(at_log.messages().empty());
}

// A port that does not come back: each exchange looks for it for a few seconds at most, while
// the loss is less than a minute old, and once a look after that; no command waits on for ever.
TEST_F(PortReturnTest, APortThatStaysAwayFailsEachCommandInBoundedTime) {
  MobileUtils& facade = booted();
  world.sim.set("boot_s", 3600);
  world.sim.set("restart", "ttyUSB7");
  int queries = 0;
  long longest = 0;  // the most looks 0.5 s apart that one query made
  long looks = 0;
  while (queries < 20) {
    clock.clear_sleeps();
    EXPECT_EQ(facade.query_signal_quality(), Json::object());
    ++queries;
    const std::vector<double> sleeps = clock.sleeps();
    const long n = std::count(sleeps.begin(), sleeps.end(), 0.5);
    longest = std::max(longest, n);
    looks += n;
    if (n == 0) {
      break;
    }
  }
  // Three attempts of a query, each at most 3 s of looking.
  EXPECT_LE(longest, 18);
  // The minute after the loss: about 120 looks 0.5 s apart; then a query makes none.
  EXPECT_GE(looks, 100);
  EXPECT_LE(looks, 121);
  EXPECT_LT(queries, 20);
  EXPECT_TRUE(logged(facade_log, log::ERROR, "Could not query signal quality."));
  EXPECT_TRUE(ATBaseCommand::port_lost());
  const auto lines = at_log.lines();
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const auto& line) { return line.message.starts_with("The AT port is lost ("); }),
            1);
}

// The module restarted between two commands, its port back at once under its name: nothing
// failed on the port, but the module answers errors without their number again. A missing SIM
// still reads as missing, not as an unknown error.
TEST_F(PortReturnTest, AMissingSimAfterARestartOfItsOwn) {
  MobileUtils& facade = booted();
  world.sim.set("sim", "absent");
  world.sim.set("restart", nullptr);
  ASSERT_EQ(world.sim.modem({"get", "cmee"}), "0");
  const std::size_t before = world.sim.received().size();
  facade.setup();
  EXPECT_TRUE(facade_log.contains(log::WARNING, "SIM is not ready. Skipping 4G configuration ..."));
  EXPECT_FALSE(logged(facade_log, log::ERROR, "Unknown exception during 4G setup."));
  EXPECT_EQ(facade.sim_state(), "NO SIM");
  const Strings wire = received_since(before);
  const auto cmee = std::find(wire.begin(), wire.end(), "AT+CMEE=1");
  ASSERT_NE(cmee, wire.end());
  EXPECT_EQ(std::find(wire.begin(), cmee, "AT+CPIN?") != cmee, true);
  EXPECT_EQ(std::find(cmee, wire.end(), "AT+CPIN?") != wire.end(), true);
}

}  // namespace
}  // namespace dcf::network::mobile
