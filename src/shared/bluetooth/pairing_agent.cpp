#include "bluetooth/pairing_agent.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "bluetooth/bluez_names.hpp"
#include "bluetooth/device_trust.hpp"
#include "log/log_handler.hpp"
#include "network/network.hpp"
#include "platform/clock.hpp"

namespace dcf::bluetooth {
namespace {

double set_up_window_seconds() {
  return network::Network::access_point_cfg().at("reachable_time").get<double>() * 60.0;
}

}  // namespace

Agent::Agent(dbus::Connection& bus, std::optional<double> window_seconds)
    : ExportedObject(bus, PATH),
      path(object_path()),
      _log(dcf::log::LogHandler::instance().get_logger("Agent")),
      _window_seconds(window_seconds ? *window_seconds : set_up_window_seconds()) {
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
  declare_method({AGENT_INTERFACE,
                  "RequestAuthorization",
                  "o",
                  {"device"},
                  "",
                  {},
                  [this](dbus::MethodCall& call) -> dbus::Values {
                    RequestAuthorization(call.arg(0).as_string());
                    return {};
                  }});
  declare_method({AGENT_INTERFACE, "Cancel", "", {}, "", {}, [this](dbus::MethodCall&) {
                    Cancel();
                    return dbus::Values{};
                  }});
  declare_method({AGENT_INTERFACE, "Release", "", {}, "", {}, [this](dbus::MethodCall&) {
                    Release();
                    return dbus::Values{};
                  }});
}

void Agent::open_pairing_window() {
  if (!_window_start) {
    _window_start = platform::clock().monotonic();
  }
}

double Agent::pairing_seconds_left() const {
  if (!_window_start) {
    return 0.0;
  }
  return std::max(0.0, *_window_start + _window_seconds - platform::clock().monotonic());
}

void Agent::require_open_window(const char* request, const std::string& device) const {
  if (pairing_seconds_left() <= 0.0) {
    // The window closed is the station doing its job, not a fault of it.
    _log.warning(std::string(request) + " refused for device " + device +
                 ": a new phone pairs only in the first " +
                 fmt::format("{:g}", _window_seconds / 60.0) + " minutes after the start");
    throw dbus::DBusException(ERROR_REJECTED, "Pairing is closed");
  }
}

void Agent::admit(const std::string& device) {
  try {
    trust_device(connection(), device);
  } catch (const dbus::DBusException& e) {
    _log.error("Pairing refused for device " + device +
               ": BlueZ did not mark it as paired in the window: " + e.what());
    throw dbus::DBusException(ERROR_REJECTED, "The pairing could not be recorded");
  }
}

void Agent::RequestConfirmation(const std::string& device, std::uint32_t passkey) {
  require_open_window("RequestConfirmation", device);
  _log.info("RequestConfirmation called for device " + device + " with passkey " +
            std::to_string(passkey));
  admit(device);
}

void Agent::RequestAuthorization(const std::string& device) {
  require_open_window("RequestAuthorization", device);
  _log.info("RequestAuthorization called for device " + device);
  admit(device);
}

void Agent::Cancel() {
  _log.info("Cancel called: BlueZ gave up its pairing request");
}

void Agent::Release() {
  _log.info("Release called: BlueZ no longer uses the agent");
}

}  // namespace dcf::bluetooth
