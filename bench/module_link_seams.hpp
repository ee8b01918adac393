#pragma once

#include <string_view>

#include "platform/clock.hpp"
#include "src/evse/framing/framinginterface.hpp"
#include "src/evse/framing/spiadapter.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "toolbox/json.hpp"

// The production link to a module model of the device simulator, with the station's shipped
// module settings and without the one-second pause after opening.
namespace dcf::bench {

inline toolbox::Json shipped_module_setting(std::string_view /*section*/, std::string_view pty) {
  return pty == "whitebeet_iface"
             ? toolbox::Json{{"type", "spi"}, {"bus", 1}, {"device", 0}}
             : toolbox::Json{{"rx_ready", 17}, {"tx_pending", 23}, {"alt_cs", 18}, {"reset", 24}};
}

inline evse::framing::FramingInterface::Seams module_link_seams() {
  return {
      .make_adapter =
          [](const evse::framing::LinkSettings& settings, evse::framing::FrameBacklog& backlog) {
            platform::ManualClock clock;
            platform::ScopedClock scoped(clock);
            return evse::framing::make_spi_adapter(settings, backlog);
          },
      .read_static_config = shipped_module_setting};
}

inline evse::whitebeet::Whitebeet::Seams driver_seams() {
  return {.framing = module_link_seams(), .read_static_config = shipped_module_setting};
}

}  // namespace dcf::bench
