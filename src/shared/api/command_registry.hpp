#pragma once

#include <array>
#include <optional>
#include <string>

#include "api/chargebox.hpp"
#include "api/command.hpp"

// The shared commands: thin adapters, each naming one operation of one service of the
// supervisor (configuration store, RFID service, network manager) and carrying its arguments. The
// connector travels as "conn_id", the configuration store's name for it.
namespace dcf::api {

using ConnId = std::optional<int>;

// ConfigHandler.set_config(section, pty, value, conn_id). A value that the property's schema
// refuses in its stored form is refused with the schema's messages, and nothing is stored.
class SetConfigCommand final : public ApiCommand {
 public:
  static constexpr std::string_view NAME = "SetConfigCommand";
  static constexpr std::array<Param, 4> PARAMS{{{"section", ParamKind::Text},
                                                {"pty", ParamKind::Text},
                                                {"value", ParamKind::Any},
                                                {"conn_id", ParamKind::ConnId, false}}};
  SetConfigCommand(const std::string& section, const std::string& pty, const Json& value,
                   ConnId conn_id = std::nullopt);
  explicit SetConfigCommand(Kwargs kwargs) : ApiCommand(NAME, std::move(kwargs.map)) {}

 protected:
  Json _do() override;
};

// RfidHandler.enable_register_mode(tag): the next card read within the registration window is
// stored under `tag`; the wait runs on a thread of the RFID service and the call returns at
// once. An empty name, and one the card service refuses, is refused before the window opens, as
// a refusal (config::schema::ValidationError) of "tag" with the service's text.
class RegisterRfidCommand final : public ApiCommand {
 public:
  static constexpr std::string_view NAME = "RegisterRfidCommand";
  static constexpr std::array<Param, 1> PARAMS{{{"tag", ParamKind::Text}}};
  explicit RegisterRfidCommand(const std::string& tag);
  explicit RegisterRfidCommand(Kwargs kwargs) : ApiCommand(NAME, std::move(kwargs.map)) {}

 protected:
  Json _do() override;
};

// RfidHandler.register_tag with a card record of that name and id, registered without reading
// the card. An id or a name that the card service refuses is a refusal of "tag_id" or
// "tag_name", with the service's text.
class AddRfidTagCommand final : public ApiCommand {
 public:
  static constexpr std::string_view NAME = "AddRfidTagCommand";
  static constexpr std::array<Param, 2> PARAMS{
      {{"tag_name", ParamKind::Text}, {"tag_id", ParamKind::Text}}};
  AddRfidTagCommand(const std::string& tag_name, const std::string& tag_id);
  explicit AddRfidTagCommand(Kwargs kwargs) : ApiCommand(NAME, std::move(kwargs.map)) {}

 protected:
  Json _do() override;
};

// RfidHandler.unregister_rfid_tag_locally(tag_id).
class DeleteRfidTagCommand final : public ApiCommand {
 public:
  static constexpr std::string_view NAME = "DeleteRfidTagCommand";
  static constexpr std::array<Param, 1> PARAMS{{{"tag_id", ParamKind::Text}}};
  explicit DeleteRfidTagCommand(const std::string& tag_id);
  explicit DeleteRfidTagCommand(Kwargs kwargs) : ApiCommand(NAME, std::move(kwargs.map)) {}

 protected:
  Json _do() override;
};

// RfidHandler.auto_calibrate_antenna_gain(): hands the calibration to the reader thread and
// returns at once.
class AutocalibrateRFIDReader final : public ApiCommand {
 public:
  static constexpr std::string_view NAME = "AutocalibrateRFIDReader";
  static constexpr std::array<Param, 0> PARAMS{};
  AutocalibrateRFIDReader() : ApiCommand(NAME, Json::object()) {}
  explicit AutocalibrateRFIDReader(Kwargs kwargs) : ApiCommand(NAME, std::move(kwargs.map)) {}

 protected:
  Json _do() override;
};

// Network.set_new_wifi_config(ssid, password); `password` is the pass phrase. Both are checked
// against their settings' schemas (NETWORK ssid and wifisecret) first; a refusal stores nothing.
class SetWpaConfigCommand final : public ApiCommand {
 public:
  static constexpr std::string_view NAME = "SetWpaConfigCommand";
  static constexpr std::array<Param, 2> PARAMS{
      {{"ssid", ParamKind::Text}, {"password", ParamKind::Text}}};
  SetWpaConfigCommand(const std::string& ssid, const std::string& password);
  explicit SetWpaConfigCommand(Kwargs kwargs) : ApiCommand(NAME, std::move(kwargs.map)) {}

 protected:
  Json _do() override;
};

// Network.set_new_apn_config(apn), the APN checked against NETWORK manual_apn's schema first.
class SetMobileApnCommand final : public ApiCommand {
 public:
  static constexpr std::string_view NAME = "SetMobileApnCommand";
  static constexpr std::array<Param, 1> PARAMS{{{"apn", ParamKind::Text}}};
  explicit SetMobileApnCommand(const std::string& apn);
  explicit SetMobileApnCommand(Kwargs kwargs) : ApiCommand(NAME, std::move(kwargs.map)) {}

 protected:
  Json _do() override;
};

// ConfigHandler.get_static_config(section, pty, conn_id): the static property's value.
class GetStaticCfgCommand final : public ApiCommand {
 public:
  static constexpr std::string_view NAME = "GetStaticCfgCommand";
  static constexpr std::array<Param, 3> PARAMS{{{"section", ParamKind::Text},
                                                {"pty", ParamKind::Text},
                                                {"conn_id", ParamKind::ConnId, false}}};
  GetStaticCfgCommand(const std::string& section, const std::string& pty,
                      ConnId conn_id = std::nullopt);
  explicit GetStaticCfgCommand(Kwargs kwargs) : ApiCommand(NAME, std::move(kwargs.map)) {}

 protected:
  Json _do() override;
};

// Network.set_iface_static_cfg(iface_type, static_cfg); the interface type travels as its
// number. For the wired interface the settings (decoded when they come as JSON text) must pass
// the schema of BASIC `wifi_static`, else nothing is stored.
class SetIfaceStaticCfgCommand final : public ApiCommand {
 public:
  static constexpr std::string_view NAME = "SetIfaceStaticCfgCommand";
  static constexpr std::array<Param, 2> PARAMS{
      {{"iface_type", ParamKind::Integer}, {"static_cfg", ParamKind::Any}}};
  SetIfaceStaticCfgCommand(int iface_type, const Json& static_cfg);
  explicit SetIfaceStaticCfgCommand(Kwargs kwargs) : ApiCommand(NAME, std::move(kwargs.map)) {}

 protected:
  Json _do() override;
};

// ConfigHandler.get_config(section, pty, conn_id): the stored value, else the default, else null.
class GetConfigCommand final : public ApiCommand {
 public:
  static constexpr std::string_view NAME = "GetConfigCommand";
  static constexpr std::array<Param, 3> PARAMS{{{"section", ParamKind::Text},
                                                {"pty", ParamKind::Text},
                                                {"conn_id", ParamKind::ConnId, false}}};
  GetConfigCommand(const std::string& section, const std::string& pty,
                   ConnId conn_id = std::nullopt);
  explicit GetConfigCommand(Kwargs kwargs) : ApiCommand(NAME, std::move(kwargs.map)) {}

 protected:
  Json _do() override;
};

// Registers every shared command on `api`, in a fixed order.
void register_shared_api_commands(ChargeboxApi& api);

}  // namespace dcf::api
