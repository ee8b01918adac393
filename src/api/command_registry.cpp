/*
 * Serves the current field values of one set-up tab and registers the project's commands on the
 * charge box API. The command unpacks its arguments and passes them with the shared field table to
 * setup_data, which checks the tab and the connector before it collects a value.
 */
#include "src/api/command_registry.hpp"

#include "src/api/ocpp_setting_command.hpp"
#include "ui_resources/ui_definitions.hpp"

namespace dcf::morlan::api {

GetSetupDataCommand::GetSetupDataCommand(const std::string& get_keyword,
                                         std::optional<int> connector_id)
    : ApiCommand(NAME, {{"get_keyword", get_keyword},
                        {"connector_id", connector_id ? Json(*connector_id) : Json(nullptr)}}) {}

Json GetSetupDataCommand::_do() {
  // The constructor above stores a missing connector as JSON null, on which get<int>() would
  // throw, so null becomes nullopt.
  const Json& id = connector_id();
  return setup_data(ui_resources::UI_FIELDS(), get_keyword().get<std::string>(),
                    id.is_null() ? std::nullopt : std::optional<int>(id.get<int>()));
}

bool tab_needs_connector(std::string_view key) {
  return key == "live";
}

Json setup_data(const ui_resources::UiFields& tabs, const std::string& key,
                std::optional<int> connector_id) {
  const auto tab = tabs.find(key);
  if (tab == tabs.end() || tab->second.empty()) {
    throw dcf::api::ApiException("Unknown UI field key: " + key);
  }
  // A connector given for another tab is passed on, not refused.
  if (tab_needs_connector(key) && !connector_id) {
    throw dcf::api::ApiException("connector_id required for 'live'");
  }
  return dcf::ui_resources::collect_field_values(tab->second, connector_id);
}

void register_project_api_commands(dcf::api::ChargeboxApi& api) {
  (void)ui_resources::UI_FIELDS();  // built before any thread can ask for it
  api.register_command<GetSetupDataCommand>();
  api.register_command<SetOcppSettingCommand>();
}

}  // namespace dcf::morlan::api
