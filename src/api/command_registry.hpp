#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "api/chargebox.hpp"
#include "api/command.hpp"
#include "src/ui_resources/ui_definitions.hpp"

namespace dcf::morlan::api {

using dcf::api::ApiCommand;
using dcf::api::Json;

// The current values of one set-up tab's fields (UI_FIELDS), per connector for "live".
class GetSetupDataCommand final : public ApiCommand {
 public:
  static constexpr std::string_view NAME = "GetSetupDataCommand";
  static constexpr std::array<dcf::api::Param, 2> PARAMS{
      {{"get_keyword", dcf::api::ParamKind::Text},
       {"connector_id", dcf::api::ParamKind::ConnId, false}}};
  explicit GetSetupDataCommand(const std::string& get_keyword,
                               std::optional<int> connector_id = std::nullopt);
  explicit GetSetupDataCommand(dcf::api::Kwargs kwargs) : ApiCommand(NAME, std::move(kwargs.map)) {}

 protected:
  Json _do() override;
};

// Whether the values of tab `key` are a connector's, so that a read of them names one.
bool tab_needs_connector(std::string_view key);

// The values of tab `key` of `tabs`: ApiException "Unknown UI field key: <key>" for a tab
// without fields, "connector_id required for 'live'" for "live" without a connector.
Json setup_data(const ui_resources::UiFields& tabs, const std::string& key,
                std::optional<int> connector_id);

// Registers GetSetupDataCommand and SetOcppSettingCommand on `api`.
void register_project_api_commands(dcf::api::ChargeboxApi& api);

}  // namespace dcf::morlan::api
