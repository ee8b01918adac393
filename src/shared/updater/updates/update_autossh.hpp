#pragma once

#include <string>

#include "toolbox/json.hpp"
#include "updater/update.hpp"

namespace dcf::updater {

// Keeps the station's reverse SSH tunnel in place: the unit rendered from the shipped template
// with the tunnel's start command, the tunnel server's known-hosts file, the unit enabled and no
// autossh line left in /etc/rc.local. A new unit or a cleaned rc.local asks for a reboot.
//
// The known-hosts entry is the installation's own (option autossh_known_hosts of the installation
// settings), installed where it differs. Without one nothing is installed and an installed file
// stays as it is; the unit is disabled instead of enabled and the step says once that the tunnel
// stays off (the system thread's tunnel check then keeps it stopped).
//
// The three settings are read when the step is made and checked when it runs, so that a bad
// value fails this step alone: the server's host a host name or IPv4 address, both ports whole
// numbers from 1 to 65535 (a stored text of digits counts). A value that fails names its property
// in a dcf::ValueError, and nothing is installed.
class UpdateAutossh : public Update {
 public:
  static constexpr const char* UNIT_PATH = "/etc/systemd/system/autossh.service";
  static constexpr const char* KNOWN_HOSTS_PATH = "/etc/systemd/system/autossh_known_hosts";
  static constexpr const char* RC_LOCAL = "/etc/rc.local";
  static constexpr const char* SHIPPED_UNIT = "update_autossh/autossh.service";

  // Reads PRODUCTION ssh (static), NETWORK autossh_domain and autossh_server_port from the
  // process's configuration store, and the known-hosts entry from the installation settings.
  explicit UpdateAutossh(UpdateArgs args);

  // The tunnel's start command; dcf::ValueError naming the property of a value that fails.
  std::string exec_start_command() const;

 protected:
  void _do() override;

 private:
  toolbox::Json _ssh;
  toolbox::Json _autossh_domain;
  toolbox::Json _autossh_server_port;
  std::string _known_hosts;  // empty: none
};

}  // namespace dcf::updater
