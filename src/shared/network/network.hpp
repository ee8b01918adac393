#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "config/handler.hpp"
#include "log/logger.hpp"
#include "network/iface_type.hpp"
#include "network/interface_table.hpp"
#include "network/mobile/mobileutils.hpp"
#include "network/utils.hpp"
#include "toolbox/json.hpp"
#include "toolbox/singleton.hpp"
#include "toolbox/syscaller.hpp"

namespace dcf::network {

using toolbox::Json;

// The network interface manager: owns the Ethernet, Wi-Fi and 4G interfaces through
// NetworkManager, rebuilds an interface when its settings change, and tells which interface
// carries the cloud connection. One object, built in the supervisor before it forks.
class Network : public toolbox::Singleton<Network> {
 public:
  // The set-up hotspot's settings, shared by the class: {"reachable_time": 15, "ip":
  // "192.168.4.1", "netmask": "255.255.255.0", "dhcp_range": [5, 50]}.
  static Json access_point_cfg();
  // The folder of the rotated log files; none until configured.
  static std::optional<std::string> rotated_log_dir();

  // The entries of the interface table, in its order: ETHERNET, WLAN, MOBILE, USB.
  InterfaceTable& network_interfaces() { return _network_interfaces; }
  // The entry of an interface kind; dcf::KeyError for OFFLINE.
  InterfaceEntry& network_interface(NetworkIfaceType type);

  // The interface that carried the cloud connection at the last refresh; OFFLINE when none.
  NetworkIfaceType active_interface() const;

  // Asks for a rebuild of the interface at the next pass of the change handling. Any thread.
  void flag_interface_reset(NetworkIfaceType interface);

  // The link-layer address that "ip addr" prints under the first line naming the device; the
  // empty text when there is none.
  std::string get_device_mac(const std::string& device);

  // Rebuilds one interface with its entry's reset operation: any error is logged and flags the
  // interface again; `last_timestamp` is stamped on every way out. Runs on the interface's
  // reset thread.
  void _reset_interface(NetworkIfaceType iface_type);
  // Builds the Ethernet profile "eth0" anew from BASIC `wifi_static` (static for "1", DHCP
  // otherwise), after removing the device's profiles; stops with a warning when the device has
  // no link. Throws on a setting it cannot use, before any command.
  void _reset_ethernet_interface();

  // Every property of one profile, by name; empty when they cannot be read.
  Json _get_connection_properties(const std::string& connection_name);
  // Modifies, in order, each property of the profile whose value differs from the wanted one;
  // true when one differed. A refused modify is logged and the next one tried.
  bool _update_connection(const std::string& connection, const PropertyList& properties);

  // Stores NETWORK `ssid`, then NETWORK `wifisecret`; logs the SSID only.
  void set_new_wifi_config(const std::string& ssid, const std::string& password);
  // Stores NETWORK `manual_apn`.
  void set_new_apn_config(const std::string& apn);
  // Only the wired interface has static settings: any other `iface_type` is refused with
  // dcf::ValueError "Invalid interface <iface_type>" and nothing is stored. Otherwise
  // `static_cfg` is stored unchanged as BASIC `wifi_static`.
  void set_iface_static_cfg(const Json& iface_type, const Json& static_cfg);

 private:
  friend class toolbox::Singleton<Network>;
  Network();

  // One nmcli command of a reset, with the manager's runner (logged).
  toolbox::CallResult nmcli(const std::vector<std::string>& args);

  void _reset_wlan_interface();
  void _reset_mobile_interface();

  // Declared in the order the constructor makes them.
  config::ConfigHandler& _ch;
  log::Logger& _log;
  NetworkUtils _nu;
  toolbox::SysCaller _sys_caller;
  InterfaceTable _network_interfaces;
  mobile::MobileUtils& _mu;
  std::string _azure_iot_endpoint;
  mutable std::mutex _values_mutex;  // guards _active_interface
  std::optional<std::string> _active_interface;
  // Held around every nmcli command sequence; not re-entrant.
  std::mutex _nmcli_lock;
  std::string _eth0_mac;
};

}  // namespace dcf::network
