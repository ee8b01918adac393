#include "network/network.hpp"

#include <algorithm>

#include "log/log_handler.hpp"
#include "network/route_metrics.hpp"
#include "network/settings.hpp"
#include "platform/clock.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/misc/network.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::network {
namespace {

std::mutex class_mutex;  // guards the class-wide settings below
Json access_point_settings = {
    {"reachable_time", 15},
    {"ip", "192.168.4.1"},
    {"netmask", "255.255.255.0"},
    {"dhcp_range", {5, 50}},
};
std::optional<std::string> rotated_log_folder;

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : toolbox::py_str(value);
}

// The modem facade, told its interface name first: it refuses to be built without one.
mobile::MobileUtils& modem_facade(const InterfaceEntry& mobile_entry) {
  mobile::MobileUtils::set_network_interface(mobile_entry.network_card);
  return mobile::MobileUtils::instance();
}

}  // namespace

Json Network::access_point_cfg() {
  std::lock_guard lock(class_mutex);
  return access_point_settings;
}

std::optional<std::string> Network::rotated_log_dir() {
  std::lock_guard lock(class_mutex);
  return rotated_log_folder;
}

Network::Network()
    : _ch(config::ConfigHandler::instance()),
      _log(log::LogHandler::instance().get_logger("Network")),
      _nu(_log),
      _sys_caller(_log),
      _network_interfaces{{
          {NetworkIfaceType::ETHERNET, "eth0", [this] { _reset_ethernet_interface(); }},
          {NetworkIfaceType::WLAN, "wlan0", [this] { _reset_wlan_interface(); }},
          {NetworkIfaceType::MOBILE, "4g", [this] { _reset_mobile_interface(); }},
          {NetworkIfaceType::USB, "usb", [] {}},
      }},
      _mu(modem_facade(network_interface(NetworkIfaceType::MOBILE))) {
  for (InterfaceEntry& entry : _network_interfaces) {
    if (entry.key != NetworkIfaceType::USB) {
      entry.has_conf_changed.set();
    }
  }
  _azure_iot_endpoint = text_of(_ch.get_static_config("IOT", "iothub"));
  _eth0_mac = get_device_mac("eth0");
}

InterfaceEntry& Network::network_interface(NetworkIfaceType type) {
  for (InterfaceEntry& entry : _network_interfaces) {
    if (entry.key == type) {
      return entry;
    }
  }
  throw dcf::KeyError(std::string(iface_type_name(type)));
}

NetworkIfaceType Network::active_interface() const {
  std::optional<std::string> name;
  {
    std::lock_guard lock(_values_mutex);
    name = _active_interface;
  }
  if (!name) {
    return NetworkIfaceType::OFFLINE;
  }
  for (const InterfaceEntry& entry : _network_interfaces) {
    if (name->find(entry.network_card) != std::string::npos) {
      return entry.key;
    }
  }
  return NetworkIfaceType::OFFLINE;
}

void Network::flag_interface_reset(NetworkIfaceType interface) {
  _log.debug("Interface " + std::string(iface_type_name(interface)) + " flagged for reset");
  network_interface(interface).has_conf_changed.set();
}

std::string Network::get_device_mac(const std::string& device) {
  const std::string output = _sys_caller.call("ip addr").out;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) {
      end = output.size();
    }
    const std::string_view line(output.data() + start, end - start);
    if (line.find(device) != std::string_view::npos) {
      if (end >= output.size()) {
        return "";  // the matching line is the last one
      }
      size_t next_end = output.find('\n', end + 1);
      if (next_end == std::string::npos) {
        next_end = output.size();
      }
      const auto words =
          toolbox::split_whitespace(std::string_view(output.data() + end + 1, next_end - end - 1));
      return words.size() >= 2 ? std::string(words[1]) : "";
    }
    start = end + 1;
  }
  return "";
}

Json Network::_get_connection_properties(const std::string& connection_name) {
  Json properties = Json::object();
  try {
    const toolbox::CallResult shown = _sys_caller.call_args(
        {"nmcli", "connection", "show", "id", connection_name}, nmcli_options(false));
    properties = parse_connection_properties(shown.out);
  } catch (const std::exception& e) {
    _log.warning("Could not get connection '" + connection_name + "' properties. " + e.what());
    return Json::object();
  }
  _log.debug("'" + connection_name + "' properties: " + toolbox::py_repr(properties));
  return properties;
}

bool Network::_update_connection(const std::string& connection, const PropertyList& properties) {
  bool changes_made = false;
  const Json current = _get_connection_properties(connection);
  for (const auto& [name, value] : properties) {
    const auto found = current.find(name);
    if (found != current.end() && found->is_string() && found->get<std::string>() == value) {
      continue;
    }
    changes_made = true;
    const toolbox::CallResult result =
        nmcli({"sudo", "nmcli", "connection", "modify", "id", connection, name, value});
    if (result.exit_code != 0) {
      _log.error("Could not set connection '" + connection + "' property " + name + " value to " +
                 value + ". " + result.err);
    }
  }
  return changes_made;
}

void Network::_reset_interface(NetworkIfaceType iface_type) {
  InterfaceEntry& entry = network_interface(iface_type);
  // The stamp is taken on every way out, a failure of the error handling included.
  struct Stamp {
    InterfaceEntry& entry;
    ~Stamp() { entry.set_last_timestamp(platform::clock().monotonic()); }
  } stamp{entry};
  try {
    entry.reset_interface_function();
  } catch (...) {
    _log.error("_reset_interface| Error resetting " + std::string(iface_type_name(iface_type)) +
               " interface: " + dcf::current_error_text());
    flag_interface_reset(iface_type);
  }
}

toolbox::CallResult Network::nmcli(const std::vector<std::string>& args) {
  return _sys_caller.call_args(args, nmcli_options());
}

void Network::_reset_ethernet_interface() {
  _log.debug("_reset_ethernet_interface| START");
  const Json wifi_static = _ch.get_config("BASIC", "wifi_static");
  const std::string device = network_interface(NetworkIfaceType::ETHERNET).network_card;
  const auto value = [&](const char* name) -> const Json& {
    if (!wifi_static.is_object()) {
      throw dcf::TypeError("BASIC wifi_static is not a mapping: " + toolbox::py_repr(wifi_static));
    }
    const auto found = wifi_static.find(name);
    if (found == wifi_static.end()) {
      throw dcf::KeyError(name);
    }
    return *found;
  };
  const auto field = [&](const char* name) { return text_of(value(name)); };
  const std::string metric = std::to_string(route_metric::ETHERNET);
  PropertyList properties;
  if (value("static_mode") == "1") {
    // Read in the order the value is written: the address, then the mask.
    std::string address = field("static_ip") + "/";
    address += std::to_string(toolbox::netmask_to_cidr(field("mask")));
    properties = {
        {"ipv4.addresses", address},
        {"ipv4.gateway", field("gateway")},
        {"ipv4.dns", field("dns_1") + "," + field("dns_2")},
        {"ipv4.method", "manual"},
        {"ipv4.route-metric", metric},
        {"connection.metered", "yes"},
    };
  } else {
    properties = {
        {"ipv4.method", "auto"},
        {"ipv4.route-metric", metric},
        {"connection.metered", "yes"},
    };
  }

  std::lock_guard lock(_nmcli_lock);
  nmcli({"nmcli", "device", "show", device});
  const ConnectionList connections = _nu.get_nmcli_connections(device);
  const bool any_active = std::any_of(connections.begin(), connections.end(),
                                      [](const auto& item) { return item.second.active; });
  if (any_active) {
    nmcli({"sudo", "nmcli", "device", "disconnect", device});
  }
  for (const auto& [uuid, connection] : connections) {
    nmcli({"sudo", "nmcli", "connection", "delete", "uuid", uuid});
  }
  if (!toolbox::check_interface_link(device, fs_root())) {
    _log.warning("No interface link found");
    return;
  }
  nmcli({"sudo", "nmcli", "connection", "add", "type", "ethernet", "ifname", device, "con-name",
         "eth0"});
  _update_connection("eth0", properties);
  nmcli({"sudo", "nmcli", "connection", "up", "id", "eth0"});
  nmcli({"nmcli", "device", "show", device});
}

void Network::_reset_wlan_interface() {
  throw dcf::NotImplementedError("the Wi-Fi reset is not available yet");
}

void Network::_reset_mobile_interface() {
  throw dcf::NotImplementedError("the 4G reset is not available yet");
}

void Network::set_new_wifi_config(const std::string& ssid, const std::string& password) {
  _log.info("set_new_wifi_config| ssid: " + ssid);
  config::ConfigHandler& ch = config::ConfigHandler::instance();
  ch.set_config("NETWORK", "ssid", ssid);
  ch.set_config("NETWORK", "wifisecret", password);
}

void Network::set_new_apn_config(const std::string& apn) {
  _log.info("set_new_apn_config| apn: " + apn);
  config::ConfigHandler::instance().set_config("NETWORK", "manual_apn", apn);
}

void Network::set_iface_static_cfg(const Json& iface_type, const Json& static_cfg) {
  const bool ethernet = iface_type.is_number_integer() &&
                        iface_type.get<int64_t>() == static_cast<int>(NetworkIfaceType::ETHERNET);
  if (!ethernet) {
    throw dcf::ValueError("Invalid interface " + toolbox::py_str(iface_type));
  }
  _log.info("Setting interface " + toolbox::py_str(iface_type) + " static cfg -> " +
            toolbox::py_str(static_cfg));
  config::ConfigHandler::instance().set_config("BASIC", "wifi_static", static_cfg);
}

}  // namespace dcf::network
