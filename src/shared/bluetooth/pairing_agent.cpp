#include "bluetooth/pairing_agent.hpp"

#include <fmt/format.h>

#include <algorithm>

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
  declare_method({AGENT_INTERFACE,
                  "DisplayPasskey",
                  "ouq",
                  {"device", "passkey", "entered"},
                  "",
                  {},
                  [this](dbus::MethodCall& call) -> dbus::Values {
                    DisplayPasskey(call.arg(0).as_string(), call.arg(1).as_uint32(),
                                   call.arg(2).as_uint16());
                    return {};
                  }});
  declare_method({AGENT_INTERFACE,
                  "DisplayPinCode",
                  "os",
                  {"device", "pincode"},
                  "",
                  {},
                  [this](dbus::MethodCall& call) -> dbus::Values {
                    DisplayPinCode(call.arg(0).as_string(), call.arg(1).as_string());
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

void Agent::answer(const char* request, const std::string& device, bool shown) {
  const bool yes = pairing_seconds_left() > 0.0;
  _answers[device] = Answer{yes, shown, platform::clock().monotonic() + PAIRING_PATIENCE};
  if (!yes) {
    // The window closed is the station doing its job, not a fault of it.
    _log.warning(std::string(request) + " refused for device " + device +
                 ": a new phone pairs only in the first " +
                 fmt::format("{:g}", _window_seconds / 60.0) + " minutes after the start");
    throw dbus::DBusException(ERROR_REJECTED, "Pairing is closed");
  }
}

void Agent::RequestConfirmation(const std::string& device, std::uint32_t passkey) {
  answer("RequestConfirmation", device, false);
  _log.info("RequestConfirmation called for device " + device + " with passkey " +
            std::to_string(passkey));
}

void Agent::RequestAuthorization(const std::string& device) {
  answer("RequestAuthorization", device, false);
  _log.info("RequestAuthorization called for device " + device);
}

void Agent::DisplayPasskey(const std::string& device, std::uint32_t passkey,
                           std::uint16_t entered) {
  answer("DisplayPasskey", device, true);
  _log.info("DisplayPasskey called for device " + device + " with passkey " +
            std::to_string(passkey) + " (" + std::to_string(entered) + " keys entered)");
}

void Agent::DisplayPinCode(const std::string& device, const std::string& pincode) {
  answer("DisplayPinCode", device, false);
  _log.info("DisplayPinCode called for device " + device + " with PIN code " + pincode);
}

void Agent::Cancel() {
  const double end = platform::clock().monotonic() + DISPLAY_END_GRACE;
  std::erase_if(_answers, [](const auto& entry) { return !entry.second.shown; });
  for (auto& [device, answer] : _answers) {
    answer.until = std::min(answer.until, end);
  }
  _log.info("Cancel called: BlueZ gave up its pairing request");
}

void Agent::Release() {
  _log.info("Release called: BlueZ no longer uses the agent");
}

std::optional<bool> Agent::take_answer(const std::string& device) {
  const auto found = _answers.find(device);
  if (found == _answers.end()) {
    return std::nullopt;
  }
  const Answer taken = found->second;
  _answers.erase(found);
  if (platform::clock().monotonic() > taken.until) {
    return std::nullopt;
  }
  return taken.yes;
}

}  // namespace dcf::bluetooth
