#include "updater/updates/update_autossh.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/configschema.hpp"
#include "config/handler.hpp"
#include "src/utils/installation_settings.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/systemctl.hpp"
#include "updater/text_file.hpp"
#include "updater/unit_template.hpp"

namespace dcf::updater {
namespace {

// The port as plain digits: a whole number from 1 to 65535, or a text of digits with that value.
std::optional<std::string> port_text(const toolbox::Json& value) {
  int64_t port = 0;
  if (value.is_number_integer()) {
    port = value.get<int64_t>();
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > 5) {
      return std::nullopt;
    }
    for (char c : text) {
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      port = port * 10 + (c - '0');
    }
  } else {
    return std::nullopt;
  }
  if (port < 1 || port > 65535) {
    return std::nullopt;
  }
  return std::to_string(port);
}

[[noreturn]] void refuse(std::string_view property, const toolbox::Json& value) {
  throw ValueError("Invalid " + std::string(property) + ": " + toolbox::py_repr(value));
}

}  // namespace

UpdateAutossh::UpdateAutossh(UpdateArgs args) : Update("UpdateAutossh", std::move(args)) {
  config::ConfigHandler& store = config::ConfigHandler::instance();
  _ssh = store.get_static_config("PRODUCTION", "ssh");
  _autossh_domain = store.get_config("NETWORK", "autossh_domain");
  _autossh_server_port = store.get_config("NETWORK", "autossh_server_port");
  _known_hosts =
      utils::read_installation_settings(utils::installation_settings_path()).autossh_known_hosts;
}

std::string UpdateAutossh::exec_start_command() const {
  const std::optional<std::string> ssh = port_text(_ssh);
  if (!ssh) {
    refuse("ssh", _ssh);
  }
  if (!_autossh_domain.is_string() ||
      !config::configschema::is_host_name(_autossh_domain.get_ref<const std::string&>())) {
    refuse("autossh_domain", _autossh_domain);
  }
  const std::optional<std::string> server_port = port_text(_autossh_server_port);
  if (!server_port) {
    refuse("autossh_server_port", _autossh_server_port);
  }
  return std::string("/usr/bin/autossh -M 0 -C -q -o ServerAliveInterval=60") +
         " -o UserKnownHostsFile=" + KNOWN_HOSTS_PATH + " -o StrictHostKeyChecking=yes" +
         " -i /home/autossh/.ssh/id_rsa -T -N -R " + *ssh + ":localhost:22 autossh@" +
         _autossh_domain.get<std::string>() + " -p " + *server_port;
}

void UpdateAutossh::_do() {
  const std::string command = exec_start_command();
  const std::string unit = render_exec_start(read_text(get_file_path(SHIPPED_UNIT)), command);
  if (unit != read_existing_system_text(UNIT_PATH)) {
    _logger.warning("Autossh service file updated");
    _requires_reboot = true;
    _create_file(UNIT_PATH, unit, "644");
  }
  if (_known_hosts.empty()) {
    _logger.warning("The reverse tunnel stays off: no known-hosts entry of its server in " +
                    utils::installation_settings_path() + " (option " +
                    std::string(utils::AUTOSSH_KNOWN_HOSTS_OPTION) + ")");
    toolbox::Systemctl(_logger).disable_service("autossh");
  } else {
    const std::string known_hosts =
        _known_hosts.ends_with('\n') ? _known_hosts : _known_hosts + "\n";
    if (known_hosts != read_existing_system_text(KNOWN_HOSTS_PATH)) {
      _create_file(KNOWN_HOSTS_PATH, known_hosts, "644");
    }
    toolbox::Systemctl(_logger).enable_service("autossh");
  }
  // A board without the boot script has no autossh line to remove.
  const std::optional<std::string> before = read_existing_system_text(RC_LOCAL);
  if (!before) {
    return;
  }
  _sys_caller.call_args({"sudo", "sed", "-i", "/autossh/d", system_path(RC_LOCAL).string()});
  if (read_system_text(RC_LOCAL) != *before) {
    _logger.warning(std::string(RC_LOCAL) + " file updated");
    _requires_reboot = true;
  }
}

}  // namespace dcf::updater
