#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/external_pty/external_pty.hpp"
#include "config/handler.hpp"
#include "log/logger.hpp"
#include "network/network.hpp"
#include "system/reboot.hpp"

namespace dcf::morlan::config {

using Json = toolbox::Json;

// The supervisor's change hook of the external property interface: a reboot "ocpp_conf" when the
// station-wide OCPP switch is written from outside, or the OCPP identity or central-system
// address while the switch is on, so that the charger restarts with the new OCPP settings.
class ExternalPropertyHooks {
 public:
  // Needs the configured reboot scheduler. Builds the network manager when it does not exist yet.
  ExternalPropertyHooks();

  // The supervisor's step: builds the process's external property interface and one hooks
  // object kept for the life of the process, and registers its hook with the interface. Needs
  // the version manager, the configuration store, the RFID service and the reboot scheduler set
  // up before.
  static ExternalPropertyHooks& install();

  void hook(std::string_view pty, const Json& value, const std::optional<std::string>& prev_value,
            dcf::config::ConnId conn_id);
  // The hook in the form the interface registers, bound to this object (which must outlive it).
  dcf::config::PtyChangeHook as_pty_change_hook();

 private:
  log::Logger& _log;
  system::Reboot& _reboot;
  network::Network& _network;  // held for the life of the process; the hook does not use it
};

}  // namespace dcf::morlan::config
