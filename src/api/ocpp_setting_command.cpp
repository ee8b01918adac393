#include "src/api/ocpp_setting_command.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "config/external_pty/external_pty.hpp"
#include "config/handler.hpp"
#include "config/schema/validation_error.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "ocpp16/ocpp_constants.hpp"
#include "toolbox/errors.hpp"

namespace dcf::morlan::api {

using ocpp16::OCPPConfigHandler;

SetOcppSettingCommand::SetOcppSettingCommand(const std::string& name, const std::string& value)
    : ApiCommand(NAME, {{"name", name}, {"value", value}}) {}

Json SetOcppSettingCommand::_do() {
  return write_ocpp_setting(kwargs().at("name").get<std::string>(),
                            kwargs().at("value").get<std::string>());
}

bool write_ocpp_setting(const std::string& name, const std::string& value) {
  if (name == "ocpp") {
    // The property's change hook restarts the station when the switch changes.
    dcf::config::ExternalPropertyInterface& epi =
        dcf::config::ExternalPropertyInterface::instance();
    const bool changes = epi.get(name) != value;
    epi.set(name, value);
    return changes;
  }
  // The tab's keys: the free-mode tag of connector 0 alone.
  constexpr std::array<ocpp16::ReportedKey, 4> TAB_KEYS{
      ocpp16::ReportedKeys::URL, ocpp16::ReportedKeys::ID, ocpp16::ReportedKeys::FREE_MODE,
      ocpp16::ReportedKeys::FREE_MODE_CONNECTOR_1};
  std::optional<std::string_view> key;
  for (const ocpp16::ReportedKey& tab_key : TAB_KEYS) {
    if (tab_key.pty_name_iot == name) {
      key = tab_key.pty_name_ocpp;
    }
  }
  if (!key) {
    throw dcf::ValueError(name + " is no OCPP setting of the set-up page");
  }
  OCPPConfigHandler& store = OCPPConfigHandler::instance();
  // The keys are written whether or not the OCPP client ever ran: an installer sets the address
  // before switching OCPP on.
  if (!store.get_ocpp_configuration_text(*key)) {
    store._initialize_configuration();
  }
  if (store.get_ocpp_configuration_text(*key) == value) {
    return false;  // unchanged: no write, and so no reboot for the address or identity
  }
  // The cloud's write reports no refusal; the page is told of one, at the setting, and nothing is
  // written.
  if (store._validate_new_key(*key, value).first != ocpp16::ConfigurationStatus::accepted) {
    throw dcf::config::schema::ValidationError("The OCPP settings do not take this value.", name);
  }
  // The client reads its address and identity when it starts: while OCPP is off nothing runs that
  // would need a restart to see them, and the next switch-on restarts the station anyway.
  if (dcf::config::ConfigHandler::instance().get_config("BASIC", "ocpp") != Json(1)) {
    store.change_configuration(*key, value);
    return false;
  }
  store.change_configuration_from_iot(name, value);
  return std::find(ocpp16::REBOOT_REQUIRED_KW.begin(), ocpp16::REBOOT_REQUIRED_KW.end(), *key) !=
         ocpp16::REBOOT_REQUIRED_KW.end();
}

}  // namespace dcf::morlan::api
