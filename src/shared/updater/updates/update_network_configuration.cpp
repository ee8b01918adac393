#include "updater/updates/update_network_configuration.hpp"

#include <cstdint>
#include <optional>

#include "toolbox/misc/network.hpp"
#include "updater/template.hpp"
#include "updater/text_file.hpp"

namespace dcf::updater {

UpdateNetworkConfiguration::UpdateNetworkConfiguration(UpdateArgs args, toolbox::Json ap_cfg)
    : Update("UpdateNetworkConfiguration", std::move(args)),
      _ap_cfg(std::move(ap_cfg)),
      _systemctl(_logger) {}

void UpdateNetworkConfiguration::_do() {
  _disable_old_services();
  _enable_required_services();
  _set_dnsmasq_conf();
  _set_network_manager_conf();
}

void UpdateNetworkConfiguration::_disable_old_services() {
  _logger.debug("Disabling old services ...");
  for (const char* service : OLD_SERVICES) {
    _systemctl.stop_service(service);
    _systemctl.disable_service(service);
    _systemctl.mask_service(service);
  }
}

void UpdateNetworkConfiguration::_enable_required_services() {
  _logger.debug("Enabling required services ...");
  for (const char* service : REQUIRED_SERVICES) {
    _systemctl.enable_service(service);
  }
}

std::string UpdateNetworkConfiguration::_render_dnsmasq_config() const {
  const std::string ip = _ap_cfg.at("ip").get<std::string>();
  const std::string netmask = _ap_cfg.at("netmask").get<std::string>();
  const toolbox::Json& range = _ap_cfg.at("dhcp_range");
  const std::string base = toolbox::get_network_base_ip(ip, netmask);
  const toolbox::Json context = {
      {"dhcp_from", toolbox::get_host_ip(base, range.at(0).get<int64_t>())},
      {"dhcp_to", toolbox::get_host_ip(base, range.at(1).get<int64_t>())},
      {"netmask", netmask}};
  return render_template(std::filesystem::path(get_file_path(FOLDER)), DNSMASQ_TEMPLATE, context);
}

void UpdateNetworkConfiguration::_set_dnsmasq_conf() {
  const std::string src_content = _render_dnsmasq_config();
  if (src_content != read_existing_system_text(DNSMASQ_PATH)) {
    _create_file(DNSMASQ_PATH, src_content, "644");
    _systemctl.restart_service("dnsmasq");
  }
}

void UpdateNetworkConfiguration::_set_network_manager_conf() {
  const std::string src_content = read_text(get_file_path(SHIPPED_NETWORK_MANAGER));
  if (src_content != read_existing_system_text(NETWORK_MANAGER_PATH)) {
    _create_file(NETWORK_MANAGER_PATH, src_content, "644");
    _systemctl.restart_service("NetworkManager");
  }
}

}  // namespace dcf::updater
