#pragma once

#include <string>

#include "log/logger.hpp"
#include "toolbox/json.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::network {

using toolbox::Json;

// The network interfaces, by the numbers that cross processes.
enum class NetworkIfaceType : int {
  OFFLINE = 0,
  WLAN = 1,
  MOBILE = 2,
  ETHERNET = 3,
  USB = 4,
};

// The network manager. Its settings operations only store user settings of the configuration
// store; the manager acts on them through the store's change notices.
class Network : public toolbox::Singleton<Network> {
 public:
  Network();

  // Stores NETWORK `ssid`, then NETWORK `wifisecret`; logs the SSID only.
  void set_new_wifi_config(const std::string& ssid, const std::string& password);
  // Stores NETWORK `manual_apn`.
  void set_new_apn_config(const std::string& apn);
  // Only the wired interface has static settings: any other `iface_type` is refused with
  // dcf::ValueError "Invalid interface <iface_type>" and nothing is stored. Otherwise
  // `static_cfg` is stored unchanged as BASIC `wifi_static`.
  void set_iface_static_cfg(const Json& iface_type, const Json& static_cfg);

 private:
  log::Logger& _logger;
};

}  // namespace dcf::network
