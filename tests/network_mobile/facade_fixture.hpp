#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log/log_handler.hpp"
#include "network/mobile/at_command.hpp"
#include "network/mobile/mobileutils.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/network_mobile/driver_world.hpp"
#include "tests/network_mobile/step_clock.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::network::mobile::testing {

// The mobile utilities facade made afresh on the modem model (switching at once) and the Redis
// pair, on the stepping clock, with captures of the driver's and the facade's lines.
struct FacadeTest : ::testing::Test {
  FacadeTest() {
    world.instant_power();
    world.sim.set("ping_delay_s", 0);
    clock.on_every_sleep([this] { world.sim.settle_resets(resets.value()); });
    toolbox::Singleton<MobileUtils>::reset_instances();
    MobileUtils::set_network_interface("4g");
  }
  ~FacadeTest() override { toolbox::Singleton<MobileUtils>::reset_instances(); }

  std::vector<std::string> received_since(std::size_t before) const {
    const std::vector<std::string> all = world.sim.received();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  // The text the volatile server holds for a run-time property of NETWORK.
  std::string stored(const char* pty) const {
    const std::string reply = dcf::testing::RedisPair::get().volatile_server().command(
        {"GET", std::string("dynamic_cfg:NETWORK.") + pty});
    const std::size_t start = reply.find("\r\n");
    return reply.substr(start + 2, reply.size() - start - 4);
  }
  bool ready() const { return ATBaseCommand::device_initialized_event()->is_set(); }
  bool logged(const dcf::testing::LogCapture& capture, int level, const std::string& start) const {
    const auto lines = capture.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
      return line.level == level && line.message.starts_with(start);
    });
  }
  // A facade whose module booted.
  MobileUtils& booted() {
    MobileUtils& facade = MobileUtils::instance();
    facade.boot_module();
    return facade;
  }

  DriverWorld world;
  ResetCount resets;
  StepClock clock;
  platform::ScopedClock scoped{clock};
  log::Logger& driver_logger = log::LogHandler::instance().get_logger("A7672E");
  log::Logger& facade_logger = log::LogHandler::instance().get_logger("MobileUtils");
  dcf::testing::LogCapture driver_log{"A7672E", log::INFO};
  dcf::testing::LogCapture facade_log{"MobileUtils", log::INFO};
};

}  // namespace dcf::network::mobile::testing
