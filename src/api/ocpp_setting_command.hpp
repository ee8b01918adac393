#pragma once

#include <array>
#include <string>
#include <string_view>

#include "api/command.hpp"

namespace dcf::morlan::api {

using dcf::api::ApiCommand;
using dcf::api::Json;

// Writes one setting of the set-up page's OCPP tab as a cloud write of that name goes: "ocpp"
// (text "0" or "1") through the external property interface, whose change hook asks for the
// reboot; "ocpp_addr", "ocpp_id", "ocpp_freemode" (text "true" or "false") and
// "ocpp_freemode_rfid_0" through the OCPP key store, with its key rules and its reboot for a new
// address or identity. A value equal to the stored one is not written. Answers whether the write
// asked for the station's restart (true or false).
class SetOcppSettingCommand final : public ApiCommand {
 public:
  static constexpr std::string_view NAME = "SetOcppSettingCommand";
  static constexpr std::array<dcf::api::Param, 2> PARAMS{
      {{"name", dcf::api::ParamKind::Text}, {"value", dcf::api::ParamKind::Text}}};
  SetOcppSettingCommand(const std::string& name, const std::string& value);
  explicit SetOcppSettingCommand(dcf::api::Kwargs kwargs)
      : ApiCommand(NAME, std::move(kwargs.map)) {}

 protected:
  Json _do() override;
};

// The write of SetOcppSettingCommand; whether it asked for a restart. dcf::ValueError for a name
// that is no setting of the tab; for a value the key store refuses, nothing is written and the
// refusal is a config::schema::ValidationError of the setting's name.
bool write_ocpp_setting(const std::string& name, const std::string& value);

}  // namespace dcf::morlan::api
