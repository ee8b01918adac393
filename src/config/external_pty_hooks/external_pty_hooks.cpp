#include "src/config/external_pty_hooks/external_pty_hooks.hpp"

#include "config/secret_mask.hpp"
#include "log/log_handler.hpp"

namespace dcf::morlan::config {

using dcf::config::ConfigHandler;

ExternalPropertyHooks::ExternalPropertyHooks()
    : _log(log::LogHandler::instance().get_logger("ExternalPropertyHooks")),
      _reboot(system::Reboot::instance()),
      _network(network::Network::instance()) {}

ExternalPropertyHooks& ExternalPropertyHooks::install() {
  dcf::config::ExternalPropertyInterface& epi = dcf::config::ExternalPropertyInterface::instance();
  auto* hooks = new ExternalPropertyHooks;  // lives as long as the interface's hook list
  epi.add_pty_change_hook(hooks->as_pty_change_hook());
  return *hooks;
}

void ExternalPropertyHooks::hook(std::string_view pty, const Json& value,
                                 const std::optional<std::string>& prev_value,
                                 dcf::config::ConnId conn_id) {
  if (_log.is_enabled_for(log::DEBUG)) {
    const Json prev = prev_value ? Json(*prev_value) : Json();
    _log.debug("Executing hook. pty:" + std::string(pty) +
               ", value: " + dcf::config::loggable_value(pty, value) +
               ", prev_value: " + dcf::config::loggable_value(pty, prev) +
               ", conn_id: " + dcf::config::conn_id_text(conn_id));
  }
  if (pty == "ocpp") {
    _reboot.schedule_reboot({.reason = "ocpp_conf"});
  } else if (pty == "ocpp_id" || pty == "ocpp_addr") {
    if (ConfigHandler::instance().get_config("BASIC", "ocpp") == Json(1)) {
      _reboot.schedule_reboot({.reason = "ocpp_conf"});
    }
  }
}

dcf::config::PtyChangeHook ExternalPropertyHooks::as_pty_change_hook() {
  return {
      "ExternalPropertyHooks.hook",
      [this](std::string_view pty, const Json& value, const std::optional<std::string>& prev_value,
             dcf::config::ConnId conn_id) { hook(pty, value, prev_value, conn_id); }};
}

}  // namespace dcf::morlan::config
