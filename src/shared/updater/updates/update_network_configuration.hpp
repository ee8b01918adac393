#pragma once

#include <string>

#include "toolbox/json.hpp"
#include "toolbox/systemctl.hpp"
#include "updater/update.hpp"

namespace dcf::updater {

// Brings the network services in line with the shipped set-up: the competing services stopped,
// disabled and masked; dnsmasq and NetworkManager enabled; the dnsmasq configuration rendered
// from the hotspot settings and the NetworkManager configuration installed where they differ,
// each followed by a restart of its service. Never asks for a reboot.
class UpdateNetworkConfiguration : public Update {
 public:
  static constexpr const char* FOLDER = "update_network_configuration";
  static constexpr const char* DNSMASQ_TEMPLATE = "dnsmasq.conf";
  static constexpr const char* SHIPPED_NETWORK_MANAGER =
      "update_network_configuration/NetworkManager.conf";
  static constexpr const char* DNSMASQ_PATH = "/etc/dnsmasq.conf";
  static constexpr const char* NETWORK_MANAGER_PATH = "/etc/NetworkManager/NetworkManager.conf";
  static constexpr const char* OLD_SERVICES[] = {"dhcpcd", "hostapd", "ModemManager"};
  static constexpr const char* REQUIRED_SERVICES[] = {"dnsmasq", "NetworkManager"};

  // `ap_cfg`: the hotspot settings; "ip", "netmask" and "dhcp_range" (first and last host
  // number) are read when the step runs.
  UpdateNetworkConfiguration(UpdateArgs args, toolbox::Json ap_cfg);

  const toolbox::Json& ap_cfg() const { return _ap_cfg; }

  // The dnsmasq configuration for the hotspot settings. dcf::ValueError for an address or mask
  // that is not one, or a template that does not parse.
  std::string _render_dnsmasq_config() const;

 protected:
  void _do() override;

 private:
  void _disable_old_services();
  void _enable_required_services();
  void _set_dnsmasq_conf();
  void _set_network_manager_conf();

  toolbox::Json _ap_cfg;
  toolbox::Systemctl _systemctl;
};

}  // namespace dcf::updater
