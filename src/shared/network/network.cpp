#include "network/network.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>

#include "log/log_handler.hpp"
#include "network/hotspot_ssid.hpp"
#include "network/mobile/apn_rule.hpp"
#include "network/mobile/exceptions.hpp"
#include "network/route_metrics.hpp"
#include "network/settings.hpp"
#include "network/sockets.hpp"
#include "network/wifi_scan.hpp"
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

// A number as it is written in the probe's lines: "5", "2.5".
std::string plain_number(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<int64_t>(value));
  }
  return toolbox::format_float(value);
}

// A connect that did not finish within its time.
class ConnectTimeout : public dcf::TimeoutError {
 public:
  using dcf::TimeoutError::TimeoutError;
};

[[noreturn]] void throw_errno(int err) {
  throw dcf::OSError(err, "[Errno " + std::to_string(err) + "] " + std::strerror(err));
}

// Opens a TCP connection to `address`:`port` from `local_ip` on the device, within `timeout`
// seconds, and closes it again. ConnectTimeout or dcf::OSError when it cannot.
void connect_through(const std::string& device, const std::string& local_ip,
                     const std::string& address, int port, double timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    throw_errno(errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The device's name and a zero byte.
  const std::string name = device + '\0';
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(),
                   static_cast<socklen_t>(name.size())) != 0) {
    throw_errno(errno);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, local_ip.c_str(), &local.sin_addr) != 1) {
    throw dcf::OSError(EINVAL, "illegal IP address string passed to inet_pton");
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    throw_errno(errno);
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &remote.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
    return;
  }
  if (errno != EINPROGRESS) {
    throw_errno(errno);
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(std::max(timeout, 0.0)));
  while (true) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw ConnectTimeout("timed out");
    }
    pollfd wait{fd, POLLOUT, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      throw_errno(errno);
    }
    if (ready > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        throw_errno(err);
      }
      return;
    }
  }
}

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

void Network::set_configuration(std::optional<std::string> rotated_log_dir,
                                const Json& access_point_cfg) {
  std::lock_guard lock(class_mutex);
  rotated_log_folder = std::move(rotated_log_dir);
  for (const auto& [key, value] : access_point_cfg.items()) {
    const auto found = access_point_settings.find(key);
    if (found == access_point_settings.end()) {
      throw dcf::RuntimeError("Invalid pty " + key);
    }
    *found = value;
  }
}

void Network::initialize() {
  std::lock_guard lock(_init_mutex);
  if (_network_monitor) {
    _log.debug("initialize| The network manager is initialized already");
    return;
  }
  _network_monitor = std::make_unique<NetworkMonitor>(
      rotated_log_dir().value_or(""), std::vector<std::string>{"eth0", "wlan0", "4g"});
  // The modem's reset takes its network interface with it: what passed since the last reading
  // is read first.
  _mu.set_before_modem_reset([monitor = _network_monitor.get()] { monitor->take_readings(); });

  // Device ids are taken as stored: an id of digits keeps its leading zeros.
  std::vector<std::string> device_ids;
  const Json count = _ch.get_static_config("INTERNAL", "n_connectors");
  const int64_t n_connectors = count.is_number_integer() ? count.get<int64_t>() : 0;
  for (int64_t conn_id = 0; conn_id < n_connectors; ++conn_id) {
    device_ids.push_back(_ch.get_static_text("IOT", "device_id", static_cast<int>(conn_id)));
  }
  const HotspotSsid ssid = hotspot_ssid(text_of(_ch.get_static_config("IOT", "model")), device_ids);
  if (ssid.cut()) {
    _log.warning("The hotspot SSID '" + ssid.full + "' is longer than " +
                 std::to_string(MAX_SSID_BYTES) + " bytes: using '" + ssid.ssid + "'");
  }
  const Json settings = access_point_cfg();
  const Json& minutes = settings.at("reachable_time");
  if (!minutes.is_number()) {
    throw dcf::TypeError("The hotspot's reachable_time is no number: " + toolbox::py_repr(minutes));
  }
  _access_point =
      std::make_unique<AccessPoint>(ssid.ssid, text_of(settings.at("ip")), minutes.get<int64_t>());

  const std::pair<const char*, const char*> watched[] = {
      {"NETWORK", "access_point_pass"}, {"NETWORK", "ssid"},       {"NETWORK", "wifisecret"},
      {"BASIC", "wifi_static"},         {"NETWORK", "manual_apn"}, {"NETWORK", "usbnet_ip_mode"},
  };
  const NetworkIfaceType flagged[] = {NetworkIfaceType::WLAN,   NetworkIfaceType::WLAN,
                                      NetworkIfaceType::WLAN,   NetworkIfaceType::ETHERNET,
                                      NetworkIfaceType::MOBILE, NetworkIfaceType::MOBILE};
  for (std::size_t i = 0; i < std::size(watched); ++i) {
    const NetworkIfaceType interface = flagged[i];
    _ch.subscribe_to_config_change(
        watched[i].first, watched[i].second,
        config::ChangeCallback{
            "Network.flag_interface_reset(" + std::string(iface_type_name(interface)) + ")",
            [this, interface](const config::CfgChangeNotice&) {
              flag_interface_reset(interface);
            }});
  }
}

NetworkMonitor* Network::network_monitor() const {
  std::lock_guard lock(_init_mutex);
  return _network_monitor.get();
}

AccessPoint* Network::access_point() const {
  std::lock_guard lock(_init_mutex);
  return _access_point.get();
}

AccessPoint& Network::require_access_point() const {
  AccessPoint* made = access_point();
  if (made == nullptr) {
    throw dcf::RuntimeError("The set-up hotspot is made by the network manager's initialize");
  }
  return *made;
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
  return kind_of(name);
}

NetworkIfaceType Network::kind_of(const std::optional<std::string>& name) const {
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

void Network::update_active_interface() {
  std::optional<std::string> name = _get_active_interface();
  std::lock_guard lock(_values_mutex);
  _active_interface = std::move(name);
}

std::optional<std::string> Network::_get_active_interface() {
  const std::string host_ip = resolve_ipv4(_azure_iot_endpoint);
  const std::optional<std::string> local_ip = _get_network_interface_for_host(host_ip);
  if (!local_ip || local_ip->empty()) {
    _log.debug("No active connective connection to IoTHub");
    return std::nullopt;
  }
  std::optional<std::string> active_iface = _get_interface_for_ip(*local_ip);
  _log.debug("Active network interface: " + active_iface.value_or("None"));
  return active_iface;
}

std::optional<std::string> Network::_get_network_interface_for_host(const std::string& host_ip) {
  // Only an established TCP socket can match: the UDP tables need not be read.
  const std::optional<InetSocket> socket =
      find_tcp_socket(proc_dir(), [&](const InetSocket& candidate) {
        return !candidate.remote_ip.empty() && candidate.remote_ip == host_ip &&
               candidate.status == "ESTABLISHED";
      });
  if (!socket) {
    return std::nullopt;
  }
  _log.debug("Connected to host_ip: " + host_ip + " from local IP: " + socket->local_ip);
  return socket->local_ip;
}

std::optional<std::string> Network::_get_interface_for_ip(const std::string& local_ip) {
  for (const toolbox::InterfaceAddress& address : toolbox::list_interface_addresses()) {
    if (address.address == local_ip) {
      _log.debug("Local IP(" + local_ip + ") interface -> " + address.name);
      return address.name;
    }
  }
  _log.debug("Local IP(" + local_ip + ") interface -> None");
  return std::nullopt;
}

bool Network::_is_reachable(const std::string& iface, const std::string& host, int port,
                            double timeout) {
  const std::string where = "is_reachable| Could not connect " + host + " on port " +
                            std::to_string(port) + " using " + iface + " interface.";
  _log.info("is_reachable| interface: " + iface + ", host: " + host +
            ", port: " + std::to_string(port) + ", timeout: " + plain_number(timeout));
  std::string address;
  try {
    address = resolve_ipv4(host);
  } catch (const ResolveError& e) {
    _log.error("is_reachable| Can not resolve " + host + ". " + e.what());
    return false;
  }
  const std::optional<std::string> interface_ip = toolbox::get_ip_address(iface);
  _log.debug("is_reachable| " + iface + " address: " + interface_ip.value_or("None"));
  if (!interface_ip || interface_ip->empty()) {
    _log.error("is_reachable| Can not get ip address for interface " + iface);
    return false;
  }
  try {
    connect_through(iface, *interface_ip, address, port, timeout);
  } catch (const ConnectTimeout& e) {
    _log.error(where + " Timed out after " + plain_number(timeout) + " seconds. " + e.what());
    return false;
  } catch (const dcf::OSError& e) {
    _log.error(where + " " + e.what());
    return false;
  } catch (const std::exception& e) {
    _log.error(where + "Unknown exception. " + e.what());
    return false;
  }
  _log.info("is_reachable| " + host + " is reachable on port " + std::to_string(port) + " using " +
            iface + " interface");
  return true;
}

bool Network::mobile_qa_passed() {
  return _is_reachable(network_interface(NetworkIfaceType::MOBILE).network_card,
                       text_of(_ch.get_static_config("IOT", "iothub")), 443, 5);
}

Json Network::get_dic_ssids() {
  // The scan starts after any command sequence in progress and is followed without the lock (it
  // changes no profile): a slow scan holds back no reset and no hotspot step. nmcli's own wait
  // for the rescan it asks for is what makes the list fresh, so it is kept.
  { std::lock_guard lock(_nmcli_lock); }
  const toolbox::CallResult scan = nmcli({"sudo", "nmcli", "-t", "-e", "yes", "-f", "SSID,SIGNAL",
                                          "device", "wifi", "list", "--rescan", "yes"},
                                         false);
  Json result = parse_wifi_scan(scan.out, _log);
  _log.debug("get_dic_ssids| " + toolbox::py_repr(result));
  return result;
}

std::optional<double> Network::_get_wifi_signal_level() {
  _log.debug("get_wifi_signal_level");
  const toolbox::CallResult link =
      _sys_caller.call("iw dev wlan0 link | grep 'signal:' | awk '{print $2}'");
  if (link.exit_code != 0) {
    _log.warning("Could not get wifi signal level.");
    return std::nullopt;
  }
  try {
    return toolbox::parse_float(link.out);
  } catch (const dcf::ValueError&) {
    _log.warning("Could not parse wifi signal level.");
    return std::nullopt;
  }
}

std::optional<int> Network::_get_signal_level(const Json& dbm) {
  if (!dbm.is_number()) {
    return std::nullopt;
  }
  const double value = dbm.get<double>();
  if (value >= -50) {
    return 3;
  }
  if (value >= -60) {
    return 2;
  }
  if (value >= -70) {
    return 1;
  }
  return 0;  // also NaN, which passes no test
}

std::optional<int> Network::wifi_signal_level() const {
  std::optional<double> rssi;
  {
    std::lock_guard lock(_values_mutex);
    rssi = _wifi_rssi;
  }
  return _get_signal_level(rssi ? Json(*rssi) : Json());
}

int64_t Network::get_mobile_rssi() const {
  const Json state = _mu.signal_state();
  const auto rssi = state.find("rssi");
  return rssi != state.end() && rssi->is_number_integer() ? rssi->get<int64_t>() : 0;
}

Json Network::get_ssid_level(const std::string& ssid) const {
  const auto found = _last_read_ssid_signal.find(ssid);
  return found != _last_read_ssid_signal.end() ? *found : Json("-no");
}

void Network::flag_interface_reset(NetworkIfaceType interface) {
  _log.debug("Interface " + std::string(iface_type_name(interface)) + " flagged for reset");
  network_interface(interface).has_conf_changed.set();
}

Json Network::get_wifi_info() {
  _log.debug("Getting wifi_info ...");
  std::optional<std::string> device;
  {
    std::lock_guard lock(_values_mutex);
    device = _active_interface;
  }
  Json info = {
      {"ssid", ""},
      {"ip", ""},
      {"static_mode", "0"},
      {"status", "0"},
      {"apn", text_of(_ch.get_config("NETWORK", "manual_apn"))},
      {"type", std::to_string(static_cast<int>(kind_of(device)))},
  };
  if (device) {
    const Json addresses = toolbox::get_network_interface_address();
    _log.debug("Interface addresses: " + toolbox::py_repr(addresses));
    std::string address;
    if (const auto found = addresses.find(*device); found != addresses.end()) {
      if (const auto ip = found->find("ip"); ip != found->end() && ip->is_string()) {
        address = ip->get<std::string>();
      }
    }
    if (*device == network_interface(NetworkIfaceType::WLAN).network_card) {
      if (!require_access_point().active()) {
        info["ip"] = address;
      }
      info["ssid"] = text_of(_ch.get_config("NETWORK", "ssid"));
      const std::optional<double> rssi = _get_wifi_signal_level();
      {
        std::lock_guard lock(_values_mutex);
        _wifi_rssi = rssi;
      }
      const std::optional<int> level = _get_signal_level(rssi ? Json(*rssi) : Json());
      info["status"] = level ? Json(*level) : Json();
    } else {
      info["ip"] = address;
    }
    const Json wifi_static = _ch.get_config("BASIC", "wifi_static");
    if (*device == network_interface(NetworkIfaceType::ETHERNET).network_card) {
      if (!wifi_static.is_object() || !wifi_static.contains("static_ip")) {
        throw dcf::KeyError("static_ip");
      }
      const std::string static_ip = text_of(wifi_static["static_ip"]);
      if (!static_ip.empty() && static_ip == address) {
        info["static_mode"] = "1";
      }
    }
  }
  _log.debug("get_wifi_info: " + toolbox::py_repr(info));
  return info;
}

void Network::update_wifi_info() {
  _ch.set_dynamic_pty("NETWORK", "wifi_info", get_wifi_info());
}

void Network::update_network_usage(bool force_show_message) {
  NetworkMonitor* monitor = network_monitor();
  if (monitor == nullptr) {
    throw dcf::RuntimeError("The data-usage monitor is made by the network manager's initialize");
  }
  monitor->handle_network_monitoring(force_show_message);
}

void Network::save_network_usage() {
  if (NetworkMonitor* monitor = network_monitor()) {
    monitor->save_readings();
  }
}

Json Network::get_network_monitor_data() {
  update_network_usage(true);
  return network_monitor()->get_consumed_data();
}

std::string Network::_get_signal_text(std::optional<int> index) {
  static constexpr std::array<const char*, 4> TEXTS = {"No signal", "Weak signal", "Fair signal",
                                                       "Strong signal"};
  if (index && *index >= 0 && *index < static_cast<int>(TEXTS.size())) {
    return TEXTS[static_cast<std::size_t>(*index)];
  }
  return "Couldn't get signal!";
}

int Network::mobile_signal_level(int64_t rssi) {
  if (rssi >= 20 && rssi < 32) {
    return 3;
  }
  if (rssi >= 15 && rssi < 20) {
    return 2;
  }
  if (rssi >= 10 && rssi < 15) {
    return 1;
  }
  return 0;
}

std::string Network::get_network_status() {
  const NetworkIfaceType kind = active_interface();
  // A SIM that keeps the 4G link down is told where the link is missing.
  std::string sim;
  if (const std::optional<std::string> state = _mu.sim_state(); state && *state != "READY") {
    sim = " (SIM: " + mobile::MobileUtils::sim_state_text(*state) + ")";
  }
  if (kind == NetworkIfaceType::OFFLINE) {
    return "Offline" + sim;
  }
  const std::string& card = network_interface(kind).network_card;
  if (kind == NetworkIfaceType::WLAN) {
    const std::optional<double> rssi = _get_wifi_signal_level();
    return card + " - " + _get_signal_text(_get_signal_level(rssi ? Json(*rssi) : Json()));
  }
  if (kind == NetworkIfaceType::MOBILE) {
    return card + " - " + _get_signal_text(mobile_signal_level(get_mobile_rssi())) + sim;
  }
  return card;
}

bool Network::are_network_conf_changes_handled() {
  _log.info("are_network_conf_changes_handled");
  const bool handled =
      std::none_of(_network_interfaces.begin(), _network_interfaces.end(),
                   [](const InterfaceEntry& entry) { return entry.has_conf_changed.is_set(); });
  _log.error(std::string("are_network_conf_changes_handled -> ") + (handled ? "True" : "False"));
  return handled;
}

void Network::handle_network_cfg_changes(toolbox::Event& stop) {
  _log.info("handle_network_cfg_changes");
  // However the loop ends, it leaves no reset thread behind.
  struct JoinResets {
    InterfaceTable& table;
    ~JoinResets() {
      for (InterfaceEntry& entry : table) {
        if (const auto running = entry.thread()) {
          running->join();
        }
      }
    }
  } join_resets{_network_interfaces};
  // The running reset each interface's waiting change was told of: one warning per reset.
  std::map<NetworkIfaceType, std::shared_ptr<ResetThread>> warned;
  while (!stop.is_set()) {
    // A pass in which every flag was already set and every reset still ran has waited nowhere:
    // it pauses instead, so that the loop never spins.
    bool waited = false;
    for (InterfaceEntry& entry : _network_interfaces) {
      if (stop.is_set()) {
        return;
      }
      const bool was_set = entry.has_conf_changed.is_set();
      // The flag or the stop, whichever comes first: a stop never waits out the second.
      toolbox::Event::wait_any({&entry.has_conf_changed, &stop}, std::chrono::seconds(1));
      if (stop.is_set()) {
        return;
      }
      if (!entry.has_conf_changed.is_set()) {
        waited = true;
        continue;
      }
      waited = waited || !was_set;
      entry.has_conf_changed.clear();
      const std::shared_ptr<ResetThread> running = entry.thread();
      if (running && running->is_alive()) {
        entry.has_conf_changed.set();
        if (warned[entry.key] != running) {
          warned[entry.key] = running;
          _log.warning("Can not start iface configuration thread. Thread is already running.");
        }
        // A 4G set-up that waits out a SIM pause reads the SIM now, so that the change is
        // applied without waiting for the pause's end.
        if (entry.key == NetworkIfaceType::MOBILE && _mu.end_sim_pause()) {
          _log.info("A 4G setting change ends the set-up's SIM pause");
        }
        continue;
      }
      _log.critical("Handling " + std::string(iface_type_name(entry.key)) +
                    " configuration change ...");
      waited = true;
      const NetworkIfaceType kind = entry.key;
      entry.set_thread(std::make_shared<ResetThread>([this, kind] { _reset_interface(kind); }));
    }
    if (!waited) {
      stop.wait(std::chrono::seconds(1));
    }
  }
}

void Network::handle_ap_iteration() {
  const InterfaceEntry& wlan = network_interface(NetworkIfaceType::WLAN);
  if (!wlan.last_timestamp()) {
    _log.warning("WLAN setup has not yet been completed. Skipping AP configuration ...");
    return;
  }
  AccessPoint& access_point = require_access_point();
  // The Wi-Fi reset waits for its activations without the lock: its profile, still activating,
  // is not to be taken for an idle device.
  if (const auto running = wlan.thread(); running && running->is_alive()) {
    _log.debug("handle_ap_iteration| The WLAN reset runs. Skipping AP configuration ...");
    return;
  }
  std::optional<std::string> key;
  {
    std::lock_guard lock(_nmcli_lock);
    if (access_point.has_access_point_time_expired()) {
      if (access_point.active()) {
        _log.critical("AP running time has finished. Removing Access Point!");
        access_point.remove_ad_hoc_network();
        flag_interface_reset(NetworkIfaceType::WLAN);
      }
      return;
    }
    const ConnectionList connections = _nu.get_nmcli_connections(wlan.network_card);
    const bool any_active = std::any_of(connections.begin(), connections.end(),
                                        [](const auto& item) { return item.second.active; });
    if (!any_active) {
      _log.info("WLAN interface is not active");
      key = access_point.prepare_ad_hoc_network();
    }
  }
  // The activation is followed without the lock: the other interfaces' commands go on meanwhile.
  if (key) {
    access_point.activate_ad_hoc_network(*key);
  }
}

std::string Network::get_access_point_ssid() const {
  return require_access_point().ssid();
}

bool Network::is_access_point_running() const {
  return require_access_point().active();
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
        {"nmcli", "connection", "show", "uuid", connection_name}, nmcli_options(false));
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
        nmcli({"sudo", "nmcli", "connection", "modify", "uuid", connection, name, value});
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
  } catch (const mobile::ModemStopped& e) {
    // The station stops: the reset is broken off, nothing failed; it is owed all the same.
    _log.info("_reset_interface| Reset of the " + std::string(iface_type_name(iface_type)) +
              " interface broken off: " + e.what());
    flag_interface_reset(iface_type);
  } catch (...) {
    _log.error("_reset_interface| Error resetting " + std::string(iface_type_name(iface_type)) +
               " interface: " + dcf::current_error_text());
    flag_interface_reset(iface_type);
  }
}

toolbox::CallResult Network::nmcli(const std::vector<std::string>& args, bool log_output) {
  return _sys_caller.call_args(args, nmcli_options(log_output));
}

DeviceProfileSet Network::clear_device(const DeviceProfiles& which, double settle_after_disconnect,
                                       bool disconnect) {
  nmcli({"nmcli", "device", "show", which.device});
  DeviceProfileSet found = _nu.get_device_profiles(which);
  const ConnectionList& connections = found.belonging;
  const auto active_here = [&](const auto& item) {
    return item.second.active && item.second.device == which.device;
  };
  const bool own_active = std::any_of(connections.begin(), connections.end(), active_here);
  // A kept profile active on the device would hold it: the station's profile could not come up.
  const bool kept_active = std::any_of(found.rivals.begin(), found.rivals.end(), active_here);
  if ((own_active && disconnect) || kept_active) {
    nmcli({"sudo", "nmcli", "device", "disconnect", which.device});
    if (settle_after_disconnect > 0) {
      platform::clock().sleep(settle_after_disconnect);
    }
  }
  for (const auto& [uuid, connection] : connections) {
    nmcli({"sudo", "nmcli", "connection", "delete", "uuid", uuid});
  }
  return found;
}

int Network::own_autoconnect_priority(const std::string& device, const DeviceProfileSet& profiles) {
  int priority = 1;
  for (const auto& [uuid, connection] : profiles.rivals) {
    const auto found = profiles.priorities.find(uuid);
    if (found == profiles.priorities.end()) {
      continue;
    }
    if (found->second >= MAX_AUTOCONNECT_PRIORITY) {
      _log.warning("The profile '" + connection.name + "' (" + uuid +
                   ") has the highest autoconnect priority, " +
                   std::to_string(MAX_AUTOCONNECT_PRIORITY) +
                   ": the station's profile cannot be put above it on " + device);
    }
    priority = std::max(priority, std::min(found->second + 1, MAX_AUTOCONNECT_PRIORITY));
  }
  return priority;
}

void Network::start_activation(const std::vector<std::string>& args) {
  std::vector<std::string> command = {"sudo", "nmcli", "--wait", "0"};
  command.insert(command.end(), args.begin(), args.end());
  nmcli(command);
}

bool Network::await_activation(const std::string& device, const std::optional<std::string>& uuid) {
  platform::Clock& clock = platform::clock();
  const double deadline = clock.monotonic() + ACTIVATION_PATIENCE_S;
  double pause = 1.0;
  std::string state = "gone";
  while (true) {
    state = "gone";
    for (const auto& [listed, connection] : _nu.get_nmcli_connections(device)) {
      if (!uuid || listed == *uuid) {
        state = connection.active ? "activated" : "activating";
        break;
      }
    }
    if (state != "activating" || clock.monotonic() >= deadline) {
      break;
    }
    clock.sleep(std::min(pause, std::max(deadline - clock.monotonic(), 0.0)));
    pause = std::min(pause * 2, 10.0);
  }
  const std::string which = uuid ? "profile " + *uuid : std::string("the device's profile");
  if (state == "activated") {
    _log.info(device + ": " + which + " activated");
    return true;
  }
  _log.warning(device + ": " + which +
               (state == "gone"
                    ? std::string(" did not come up")
                    : " still activating after " +
                          std::to_string(static_cast<int>(ACTIVATION_PATIENCE_S)) + " seconds"));
  return false;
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
  properties.emplace_back(NEVER_GIVE_UP[0], NEVER_GIVE_UP[1]);

  std::string uuid;
  bool link = false;
  {
    std::lock_guard lock(_nmcli_lock);
    // A static profile stays active while the cable is out: disconnecting the device then
    // would keep NetworkManager from bringing the new profile up when the cable comes back.
    link = toolbox::check_interface_link(device, fs_root());
    // A profile bound to no device that NetworkManager brought up here is kept: the station's
    // own takes the device over when it comes up.
    const DeviceProfileSet profiles =
        clear_device({device, "802-3-ethernet", {ETHERNET_PROFILE}, false, false}, 0.0, link);
    // When the cable comes, NetworkManager brings up the profile of the highest priority.
    properties.emplace_back("connection.autoconnect-priority",
                            std::to_string(own_autoconnect_priority(device, profiles)));
    if (!link) {
      // The profile is laid down all the same: NetworkManager brings it up when the cable comes.
      _log.warning("No interface link found");
    }
    uuid =
        require_added_profile_uuid(nmcli({"sudo", "nmcli", "connection", "add", "type", "ethernet",
                                          "ifname", device, "con-name", ETHERNET_PROFILE}),
                                   "new profile");
    _update_connection(uuid, properties);
    if (link) {
      start_activation({"connection", "up", "uuid", uuid});
    } else {
      // Whatever disconnected the device before (a reset while the cable was in, an installer)
      // left its autoconnect blocked.
      nmcli({"sudo", "nmcli", "device", "set", device, "autoconnect", "yes"});
    }
    nmcli({"nmcli", "device", "show", device});
  }
  if (link) {
    await_activation(device, uuid);
  } else {
    _log.info("The profile " + std::string(ETHERNET_PROFILE) + " (" + uuid +
              ") comes up with the link");
  }
}

void Network::_reset_wlan_interface() {
  _log.debug("_reset_wlan_interface");
  const std::string device = network_interface(NetworkIfaceType::WLAN).network_card;
  if (AccessPoint* hotspot = access_point(); hotspot != nullptr && hotspot->active()) {
    hotspot->remove_ad_hoc_network();
  }
  const std::string ssid = text_of(_ch.get_config("NETWORK", "ssid"));
  const std::string password = text_of(_ch.get_config("NETWORK", "wifisecret"));
  const PropertyList properties = {
      {"ipv4.method", "auto"},
      {"connection.metered", "yes"},
      {"ipv4.route-metric", std::to_string(route_metric::WIFI)},
      {NEVER_GIVE_UP[0], NEVER_GIVE_UP[1]},
  };

  {
    std::lock_guard lock(_nmcli_lock);
    // The profiles NetworkManager made for earlier networks are bound to no device.
    clear_device({device, "802-11-wireless", {}, true}, 3.0);
    platform::clock().sleep(1.0);
  }
  if (ssid.empty()) {
    _log.warning("WiFi SSID has not been set. Can not connect to WiFi");
    return;
  }
  // nmcli waits for the join itself; no other command waits for it.
  const toolbox::CallResult joined = wifi_connect_asking_key(_sys_caller, ssid, password);
  if (joined.exit_code != 0) {
    _log.warning("Could not connect to '" + ssid + "'");
    return;
  }
  const std::optional<std::string> uuid = activated_profile_uuid(joined.out);
  if (!uuid) {
    throw dcf::RuntimeError("NetworkManager did not report the profile of '" + ssid + "'");
  }
  platform::clock().sleep(1.0);
  {
    std::lock_guard lock(_nmcli_lock);
    _update_connection(*uuid, properties);
    start_activation({"connection", "up", "uuid", *uuid});
    nmcli({"nmcli", "device", "show", device});
  }
  await_activation(device, *uuid);
}

void Network::_reset_mobile_interface() {
  _log.debug("_reset_mobile_interface");
  _mu.setup();
  const std::string device = network_interface(NetworkIfaceType::MOBILE).network_card;

  std::string own;
  {
    std::lock_guard lock(_nmcli_lock);
    const std::string state = nmcli({"nmcli", "-f", "GENERAL.STATE", "device", "show", device}).out;
    // The modem's network interface is an Ethernet device: a profile bound to no device could be
    // brought up on it too, and is someone else's.
    const DeviceProfileSet profiles =
        _nu.get_device_profiles({device, "802-3-ethernet", {}, false, false});
    DeviceProfileSet rivals = profiles;
    for (const auto& [uuid, connection] : profiles.belonging) {
      if (own.empty() && connection.name == MOBILE_PROFILE) {
        own = uuid;
      } else {
        rivals.rivals.emplace_back(uuid, connection);
      }
    }
    if (own.empty()) {
      own = require_added_profile_uuid(
          nmcli({"sudo", "nmcli", "connection", "add", "type", "ethernet", "ifname", device,
                 "con-name", MOBILE_PROFILE}),
          "new 4G profile");
    }
    ConnectionList bound = profiles.belonging;
    if (std::none_of(bound.begin(), bound.end(),
                     [&](const auto& item) { return item.first == own; })) {
      bound.emplace_back(own, NmcliConnection{MOBILE_PROFILE, "", false});
    }
    for (const auto& [uuid, connection] : bound) {
      PropertyList settings = {
          {"connection.autoconnect", "yes"},
          {"ipv4.route-metric", std::to_string(route_metric::MOBILE)},
          {"connection.metered", "yes"},
      };
      // The station's own one is never given up, and when the interface is made anew (at every
      // modem reset), NetworkManager brings up the profile of the highest priority.
      if (uuid == own) {
        settings.emplace_back(NEVER_GIVE_UP[0], NEVER_GIVE_UP[1]);
        settings.emplace_back("connection.autoconnect-priority",
                              std::to_string(own_autoconnect_priority(device, rivals)));
      }
      for (const auto& [name, value] : settings) {
        nmcli({"sudo", "nmcli", "connection", "modify", "uuid", uuid, name, value});
      }
    }
    // Read before the modifies: the state the reset found.
    if (state.find("(connected)") != std::string::npos) {
      nmcli({"sudo", "nmcli", "device", "disconnect", device});
      platform::clock().sleep(1.0);
    }
    start_activation({"connection", "up", "uuid", own});
    platform::clock().sleep(1.0);
    nmcli({"nmcli", "device", "show", device});
  }
  await_activation(device, own);
}

void Network::set_new_wifi_config(const Json& ssid, const Json& password) {
  _log.info("set_new_wifi_config| ssid: " + toolbox::py_str(ssid));
  config::ConfigHandler& ch = config::ConfigHandler::instance();
  ch.set_config("NETWORK", "ssid", ssid);
  ch.set_config("NETWORK", "wifisecret", password);
}

void Network::set_new_apn_config(const std::string& apn) {
  mobile::check_apn(apn);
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
