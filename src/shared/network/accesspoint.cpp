#include "network/accesspoint.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "log/log_handler.hpp"
#include "network/route_metrics.hpp"
#include "network/settings.hpp"
#include "platform/clock.hpp"
#include "toolbox/repr.hpp"

namespace dcf::network {

AccessPoint::AccessPoint(std::string ssid, std::string access_point_ip, int64_t ap_reachable_time)
    : _log(log::LogHandler::instance().get_logger("AccessPoint")),
      _ssid(std::move(ssid)),
      _access_point_ip(std::move(access_point_ip)),
      _sys_caller(_log),
      _end_reachable_time(platform::clock().monotonic() +
                          static_cast<double>(ap_reachable_time) * 60.0),
      _nu(_log),
      _ch(config::ConfigHandler::instance()) {
  // A station whose nmcli cannot run (or hangs) still starts: the hotspot counts as down.
  try {
    _is_access_point_running.store(_check_hotspot_active());
  } catch (const std::exception& e) {
    _log.error(std::string("Could not tell whether the Access Point is active. ") + e.what());
  }
}

toolbox::CallResult AccessPoint::nmcli(std::vector<std::string> args) {
  args.insert(args.begin(), {"sudo", "nmcli"});
  return _sys_caller.call_args(args, nmcli_options());
}

void AccessPoint::create_ad_hoc_network() {
  if (const std::optional<std::string> key = prepare_ad_hoc_network()) {
    activate_ad_hoc_network(*key);
  }
}

std::optional<std::string> AccessPoint::prepare_ad_hoc_network() {
  if (_is_access_point_running.load()) {
    _log.warning("AP is already active");
    return std::nullopt;
  }
  {
    std::lock_guard lock(_uuid_mutex);
    if (_failed_activations > 0 && platform::clock().monotonic() < _next_activation) {
      _log.debug("The Access Point's next activation is due in " +
                 std::to_string(static_cast<int64_t>(
                     std::ceil(_next_activation - platform::clock().monotonic()))) +
                 " seconds");
      return std::nullopt;
    }
  }
  if (hotspot_registered()) {
    return read_key();
  }
  return _register_hotspot();
}

void AccessPoint::activate_ad_hoc_network(const std::string& key) {
  platform::clock().sleep(0.4);
  // nmcli hands the key over when NetworkManager asks for it during the activation, so it stays
  // for the activation (its own wait) rather than going at once with --wait 0.
  const toolbox::CallResult up = connection_up_with_psk(_sys_caller, hotspot_uuid(), key);
  if (up.exit_code != 0) {
    std::lock_guard lock(_uuid_mutex);
    ++_failed_activations;
    const double pause =
        std::min(FIRST_RETRY_S * std::pow(2.0, _failed_activations - 1), LAST_RETRY_S);
    _next_activation = platform::clock().monotonic() + pause;
    if (_failed_activations == 1) {
      _log.error("Failed to connect to access point. " + up.err);
    } else {
      _log.debug("The Access Point did not come up again (" + std::to_string(_failed_activations) +
                 " failed activations). " + up.err);
    }
    return;
  }
  int failed = 0;
  {
    std::lock_guard lock(_uuid_mutex);
    failed = std::exchange(_failed_activations, 0);
  }
  const double left = std::trunc(_end_reachable_time - platform::clock().monotonic());
  _log.info("AP created and will be deleted in " + std::to_string(static_cast<int64_t>(left)) +
            " seconds");
  if (failed > 0) {
    _log.info("The Access Point came up after " + std::to_string(failed) + " failed activations");
  }
  _is_access_point_running.store(true);
}

bool AccessPoint::hotspot_registered() {
  const std::string uuid = hotspot_uuid();
  if (uuid.empty()) {
    return false;
  }
  const ConnectionList all = _nu.get_nmcli_connections();
  return std::any_of(all.begin(), all.end(), [&](const auto& item) { return item.first == uuid; });
}

std::string AccessPoint::read_key() {
  const toolbox::Json stored = _ch.get_config("NETWORK", "access_point_pass");
  return stored.is_string() ? stored.get<std::string>() : toolbox::py_str(stored);
}

void AccessPoint::remove_ad_hoc_network() {
  if (!_is_access_point_running.load()) {
    return;
  }
  _log.warning("Removing Access Point ...");
  const std::string uuid = hotspot_uuid();
  if (uuid.empty()) {
    nmcli({"connection", "down", "id", _HOTSPOT_NAME});
  } else {
    nmcli({"connection", "down", "uuid", uuid});
  }
  _is_access_point_running.store(false);
}

std::string AccessPoint::hotspot_uuid() const {
  std::lock_guard lock(_uuid_mutex);
  return _hotspot_uuid;
}

void AccessPoint::set_hotspot_uuid(std::string uuid) {
  std::lock_guard lock(_uuid_mutex);
  _hotspot_uuid = std::move(uuid);
}

bool AccessPoint::has_access_point_time_expired() const {
  return platform::clock().monotonic() > _end_reachable_time;
}

std::string AccessPoint::_register_hotspot() {
  std::string key = read_key();
  _log.critical("Creating AP - SSID: " + _ssid);
  // Every profile of the device goes, active or not, the hotspot's own among them.
  for (const auto& [uuid, connection] :
       _nu.get_device_profiles({_DEVICE, "802-11-wireless", {}, true}).belonging) {
    nmcli({"connection", "delete", "uuid", uuid});
  }
  {
    std::lock_guard lock(_uuid_mutex);
    _hotspot_uuid.clear();
    // A profile made anew starts a new series of activations.
    _failed_activations = 0;
  }
  const toolbox::CallResult added =
      nmcli({"connection", "add", "type", "wifi", "ifname", _DEVICE, "con-name", _HOTSPOT_NAME,
             "autoconnect", "no", "ssid", _ssid});
  const std::string uuid = require_added_profile_uuid(added, "hotspot profile");
  set_hotspot_uuid(uuid);
  const std::vector<std::vector<std::string>> settings = {
      {"802-11-wireless.mode", "ap", "802-11-wireless.band", "bg"},
      {"ipv4.addresses", _access_point_ip + "/24"},
      {"ipv4.gateway", _access_point_ip},
      {"ipv4.route-metric", std::to_string(route_metric::HOTSPOT)},
      {"ipv4.method", "manual"},
      {"802-11-wireless-security.key-mgmt", "wpa-psk"},
      // The key is supplied when the profile is brought up, never stored with it here.
      {"802-11-wireless-security.psk-flags", "1"},
  };
  for (const auto& setting : settings) {
    std::vector<std::string> args = {"connection", "modify", "uuid", uuid};
    args.insert(args.end(), setting.begin(), setting.end());
    nmcli(std::move(args));
  }
  return key;
}

bool AccessPoint::_check_hotspot_active() {
  bool running = false;
  for (const auto& [uuid, connection] : _nu.get_nmcli_connections(std::nullopt, true)) {
    if (!running && connection.name == _HOTSPOT_NAME) {
      running = true;
      set_hotspot_uuid(uuid);
    }
  }
  _log.debug(std::string("Access Point ") + _HOTSPOT_NAME +
             " active: " + (running ? "True" : "False"));
  return running;
}

}  // namespace dcf::network
