#include "bluetooth/pairing_agent.hpp"

#include <fmt/format.h>

#include "bluetooth/bluez_names.hpp"
#include "log/log_handler.hpp"
#include "network/network.hpp"
#include "platform/clock.hpp"

namespace dcf::bluetooth {
namespace {

double set_up_window_seconds() {
  return network::Network::access_point_cfg().at("reachable_time").get<double>() * 60.0;
}

}  // namespace

Agent::Agent(dbus::Connection& bus)
    : ExportedObject(bus, PATH),
      path(object_path()),
      _log(dcf::log::LogHandler::instance().get_logger("Agent")),
      _window_seconds(set_up_window_seconds()) {
  declare_method({AGENT_INTERFACE,
                  "RequestConfirmation",
                  "ou",
                  {"device", "passkey"},
                  "",
                  {},
                  [this](dbus::MethodCall& call) -> dbus::Values {
                    RequestConfirmation(call.arg(0).as_string(), call.arg(1).as_uint32());
                    return {};
                  }});
}

void Agent::open_pairing_window() {
  if (!_window_start) {
    _window_start = platform::clock().monotonic();
  }
}

void Agent::RequestConfirmation(const std::string& device, std::uint32_t passkey) {
  const bool open =
      _window_start && platform::clock().monotonic() < *_window_start + _window_seconds;
  if (!open) {
    _log.error("RequestConfirmation refused for device " + device +
               ": a new phone pairs only in the first " +
               fmt::format("{:g}", _window_seconds / 60.0) + " minutes after the start");
    throw dbus::DBusException(ERROR_REJECTED, "Pairing is closed");
  }
  _log.info("RequestConfirmation called for device " + device + " with passkey " +
            std::to_string(passkey));
}

}  // namespace dcf::bluetooth
