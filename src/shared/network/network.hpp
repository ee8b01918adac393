#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/handler.hpp"
#include "log/logger.hpp"
#include "network/accesspoint.hpp"
#include "network/iface_type.hpp"
#include "network/interface_table.hpp"
#include "network/mobile/mobileutils.hpp"
#include "network/networkmonitor.hpp"
#include "network/utils.hpp"
#include "toolbox/event.hpp"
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
  // The names of the Ethernet and 4G profiles the station makes, each bound to its device.
  static constexpr const char* ETHERNET_PROFILE = "eth0";
  static constexpr const char* MOBILE_PROFILE = "4g";
  // NetworkManager's range of autoconnect priorities ends here.
  static constexpr int MAX_AUTOCONNECT_PRIORITY = 999;
  // How long a reset follows an activation it started: nmcli's own default wait.
  static constexpr double ACTIVATION_PATIENCE_S = 90.0;
  // The station's own profiles are tried again for as long as they fail (a modem or a router
  // that gives no address for minutes): NetworkManager's own count would give them up after a
  // few tries, and nothing would bring them up again once the network answers.
  static constexpr const char* NEVER_GIVE_UP[2] = {"connection.autoconnect-retries", "0"};

  // The set-up hotspot's settings, shared by the class: {"reachable_time": 15, "ip":
  // "192.168.4.1", "netmask": "255.255.255.0", "dhcp_range": [5, 50]}.
  static Json access_point_cfg();
  // The folder of the rotated log files; none until configured.
  static std::optional<std::string> rotated_log_dir();
  // Stores the folder of the rotated log files and replaces, one by one in their order, the
  // values of the hotspot settings given; a key the settings lack ends it with
  // dcf::RuntimeError "Invalid pty <key>", the values before it replaced.
  static void set_configuration(std::optional<std::string> rotated_log_dir,
                                const Json& access_point_cfg);

  // Makes the data-usage monitor (eth0, wlan0, 4g), the set-up hotspot and the six settings
  // subscriptions that flag an interface. Builds once: a later call logs and does nothing.
  void initialize();
  // The data-usage monitor and the set-up hotspot; nullptr before initialize.
  NetworkMonitor* network_monitor() const;
  AccessPoint* access_point() const;

  // The entries of the interface table, in its order: ETHERNET, WLAN, MOBILE, USB.
  InterfaceTable& network_interfaces() { return _network_interfaces; }
  // The entry of an interface kind; dcf::KeyError for OFFLINE.
  InterfaceEntry& network_interface(NetworkIfaceType type);

  // The interface that carried the cloud connection at the last refresh (the first entry, in
  // table order, whose device name the cached name contains); OFFLINE when none.
  NetworkIfaceType active_interface() const;
  // Refreshes the cached name of the interface that carries the connection to the IoT hub. A
  // failure (the hub's name does not resolve) leaves the cached name as it was and is thrown.
  void update_active_interface();
  // The device whose address holds the local end of the established TCP connection to the hub.
  std::optional<std::string> _get_active_interface();
  // The local address of the first established TCP socket (in the kernel's order) whose remote
  // address is exactly `host_ip`.
  std::optional<std::string> _get_network_interface_for_host(const std::string& host_ip);
  // The first interface, in the system's order, holding the address `local_ip`.
  std::optional<std::string> _get_interface_for_ip(const std::string& local_ip);

  // Whether a TCP connection to `host`:`port` opens within `timeout` seconds through the device
  // `iface` (the socket tied to the device and bound to its IPv4 address). Every failure is one
  // error line and false.
  bool _is_reachable(const std::string& iface, const std::string& host, int port, double timeout);
  // Whether the IoT hub (IOT iothub, read now) is reachable on port 443 through the 4G device.
  bool mobile_qa_passed();

  // The Wi-Fi networks around, from a fresh scan (run without the lock): {"ssid_0": ...,
  // "signal_0": <level>, ...}, within 500 characters in its printed form.
  Json get_dic_ssids();
  // The signal of wlan0's link in dBm, from "iw"; none when there is none.
  std::optional<double> _get_wifi_signal_level();
  // The level (0 to 3) of a signal in dBm; none for anything that is not a number.
  static std::optional<int> _get_signal_level(const Json& dbm);
  // The level of the last stored Wi-Fi measurement; none without one.
  std::optional<int> wifi_signal_level() const;
  // The modem's last reported signal figure ("rssi"), 0 without one.
  int64_t get_mobile_rssi() const;
  // The level stored for the SSID, or the text "-no".
  Json get_ssid_level(const std::string& ssid) const;

  // The Wi-Fi information record {"ssid", "ip", "static_mode", "status", "apn", "type"} of the
  // interface that carries the cloud connection; refreshes the Wi-Fi signal while Wi-Fi does.
  Json get_wifi_info();
  // Writes the record as NETWORK `wifi_info`, at every call.
  void update_wifi_info();
  // The data-usage monitor's check, and its record after a check that logs the usage.
  void update_network_usage(bool force_show_message = false);
  Json get_network_monitor_data();
  // The last reading of the data usage, saved, at the orderly stop: what passed since the last
  // check is kept for the next start. Nothing before initialize.
  void save_network_usage();
  // The Ethernet MAC read at construction; the modem's IMEI, none while it does not answer.
  std::string get_eth0_mac() const { return _eth0_mac; }
  std::optional<std::string> get_imei() { return _mu.imei(); }
  // "No signal", "Weak signal", "Fair signal", "Strong signal" for 0 to 3; else "Couldn't get
  // signal!".
  static std::string _get_signal_text(std::optional<int> index);
  // The level (0 to 3) of the modem's received-signal figure (AT+CSQ scale).
  static int mobile_signal_level(int64_t rssi);
  // The active interface's device, with its signal for Wi-Fi and 4G ("wlan0 - Fair signal"), or
  // "Offline".
  std::string get_network_status();

  // Asks for a rebuild of the interface at the next pass of the change handling. Any thread.
  void flag_interface_reset(NetworkIfaceType interface);
  // True when no interface is flagged for a rebuild.
  bool are_network_conf_changes_handled();

  // Visits the interfaces in table order, waiting up to 1 s for each one's flag, and starts one
  // reset thread per flagged interface whose last reset has ended; a flag met while its reset
  // runs stays set for a later pass (one warning per running reset; a 4G set-up waiting out a
  // SIM pause is told to read the SIM now). Returns once `stop` is set, after joining the reset
  // threads.
  void handle_network_cfg_changes(toolbox::Event& stop);
  // One step of the hotspot cycle: within the window, creates the hotspot while no profile is
  // active on the Wi-Fi device (its activation followed without the lock); after it, removes a
  // running hotspot and flags WLAN.
  void handle_ap_iteration();
  // The hotspot's SSID and whether it runs; dcf::RuntimeError before initialize.
  std::string get_access_point_ssid() const;
  bool is_access_point_running() const;

  // The link-layer address that "ip addr" prints under the first line naming the device; the
  // empty text when there is none.
  std::string get_device_mac(const std::string& device);

  // Rebuilds one interface with its entry's reset operation: any error is logged and flags the
  // interface again; `last_timestamp` is stamped on every way out. Runs on the interface's
  // reset thread.
  void _reset_interface(NetworkIfaceType iface_type);
  // Builds the Ethernet profile "eth0" anew from BASIC `wifi_static` (static for "1", DHCP
  // otherwise), after removing the device's profiles, and brings it up. Without a link the
  // profile is laid down all the same, with a warning, for NetworkManager to bring up when the
  // cable comes: the device is then not disconnected (which would block that until a manual
  // activation) and any such block is lifted. Throws on a setting it cannot use, before any
  // command.
  void _reset_ethernet_interface();

  // Every property of one profile, by its UUID; empty when they cannot be read.
  Json _get_connection_properties(const std::string& connection_name);
  // Modifies, in order, each property of the profile (by its UUID) whose value differs from the
  // wanted one; true when one differed. A refused modify is logged and the next one tried.
  bool _update_connection(const std::string& connection, const PropertyList& properties);

  // Stores NETWORK `ssid`, then NETWORK `wifisecret`, each as given (null included); logs the
  // SSID only.
  void set_new_wifi_config(const Json& ssid, const Json& password);
  // Stores NETWORK `manual_apn`. An APN the modem rule refuses (see mobile::check_apn) is
  // dcf::ValueError naming the fault, and nothing is stored.
  void set_new_apn_config(const std::string& apn);
  // Only the wired interface has static settings: any other `iface_type` is refused with
  // dcf::ValueError "Invalid interface <iface_type>" and nothing is stored. Otherwise
  // `static_cfg` is stored unchanged as BASIC `wifi_static`.
  void set_iface_static_cfg(const Json& iface_type, const Json& static_cfg);

 private:
  friend class toolbox::Singleton<Network>;
  Network();

  // Shows the device, disconnects it when one of its profiles is active on it and `disconnect`
  // allows, or when a kept profile is (then waits `settle_after_disconnect` seconds of the
  // program clock), and deletes every profile that belongs to it, active or not; what the
  // listing told. Runs under _nmcli_lock.
  DeviceProfileSet clear_device(const DeviceProfiles& which, double settle_after_disconnect,
                                bool disconnect = true);
  // The autoconnect priority of the station's own profile on a device, recomputed at each reset:
  // above every rival's (the profiles NetworkManager could bring up there by itself), and at
  // least 1, above a profile made later with NetworkManager's default. A rival at
  // MAX_AUTOCONNECT_PRIORITY cannot be passed: it is named in a warning.
  int own_autoconnect_priority(const std::string& device, const DeviceProfileSet& profiles);
  // Starts an activation ("connection up uuid <uuid>", "device connect <device>") without
  // waiting for it: "sudo nmcli --wait 0 ...". Runs under _nmcli_lock.
  void start_activation(const std::vector<std::string>& args);
  // Follows, without the lock, the activation on the device (of the profile `uuid`, or of
  // whichever NetworkManager chose) until it is activated, gone or ACTIVATION_PATIENCE_S have
  // passed, looking at growing intervals; logs the outcome. True when it is activated.
  bool await_activation(const std::string& device, const std::optional<std::string>& uuid);
  // One nmcli command with the manager's runner (logged unless told not to).
  toolbox::CallResult nmcli(const std::vector<std::string>& args, bool log_output = true);

  // Joins the Wi-Fi network of NETWORK `ssid`, after removing the device's profiles; stops with
  // a warning without an SSID or when the network refuses the connection.
  void _reset_wlan_interface();
  // Sets the modem up, then re-applies the settings of the profiles bound to the 4G device, makes
  // the station's own one (MOBILE_PROFILE) when there is none and brings that one up by its UUID.
  // A profile bound to no device, even one active on 4g, is kept as it is.
  void _reset_mobile_interface();
  AccessPoint& require_access_point() const;
  // The kind of an active device name, as active_interface() tells it.
  NetworkIfaceType kind_of(const std::optional<std::string>& device) const;

  // Declared in the order the constructor makes them.
  config::ConfigHandler& _ch;
  log::Logger& _log;
  NetworkUtils _nu;
  toolbox::SysCaller _sys_caller;
  InterfaceTable _network_interfaces;
  mobile::MobileUtils& _mu;
  std::string _azure_iot_endpoint;
  mutable std::mutex _values_mutex;  // guards _wifi_rssi and _active_interface
  std::optional<double> _wifi_rssi;  // the last Wi-Fi signal measured, dBm
  std::optional<std::string> _active_interface;
  // SSID -> signal level; nothing records scans into it.
  const Json _last_read_ssid_signal = Json::object();
  // Held around every nmcli command sequence; not re-entrant.
  std::mutex _nmcli_lock;
  std::string _eth0_mac;
  mutable std::mutex _init_mutex;  // guards the two below, each made once by initialize
  std::unique_ptr<NetworkMonitor> _network_monitor;
  std::unique_ptr<AccessPoint> _access_point;
};

}  // namespace dcf::network
