#include "api/command_registry.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "config/handler.hpp"
#include "config/schema/validation_error.hpp"
#include "config/stored_form.hpp"
#include "network/network.hpp"
#include "rfid/card_entry.hpp"
#include "rfid/handler.hpp"
#include "toolbox/errors.hpp"

namespace dcf::api {
namespace {

Json conn_json(ConnId conn_id) {
  return conn_id ? Json(*conn_id) : Json(nullptr);
}

ConnId conn_of(const Json& value) {
  return value.is_null() ? ConnId{} : ConnId{value.get<int>()};
}

const std::string& text_of(const Json& kwargs, const char* key) {
  return kwargs.at(key).get_ref<const std::string&>();
}

}  // namespace

SetConfigCommand::SetConfigCommand(const std::string& section, const std::string& pty,
                                   const Json& value, ConnId conn_id)
    : ApiCommand(
          NAME,
          {{"section", section}, {"pty", pty}, {"value", value}, {"conn_id", conn_json(conn_id)}}) {
}

Json SetConfigCommand::_do() {
  const Json& args = kwargs();
  const std::string& pty = text_of(args, "pty");
  config::check_stored_value(pty, args.at("value"));
  config::ConfigHandler::instance().set_config(text_of(args, "section"), pty, args.at("value"),
                                               conn_of(args.at("conn_id")));
  return nullptr;
}

RegisterRfidCommand::RegisterRfidCommand(const std::string& tag)
    : ApiCommand(NAME, {{"tag", tag}}) {}

Json RegisterRfidCommand::_do() {
  const std::string& tag = text_of(kwargs(), "tag");
  if (tag.empty()) {
    throw config::schema::ValidationError(std::string(rfid::CARD_NAME_MISSING), "tag");
  }
  try {
    rfid::RfidHandler::instance().enable_register_mode(tag);
  } catch (const dcf::ValueError&) {
    // All the window refuses is the name: one no card can have, or the closed window's mark.
    const std::optional<std::string_view> fault = rfid::card_name_fault(tag);
    throw config::schema::ValidationError(std::string(fault.value_or(rfid::CARD_NAME_RESERVED)),
                                          "tag");
  }
  return nullptr;
}

AddRfidTagCommand::AddRfidTagCommand(const std::string& tag_name, const std::string& tag_id)
    : ApiCommand(NAME, {{"tag_name", tag_name}, {"tag_id", tag_id}}) {}

Json AddRfidTagCommand::_do() {
  const std::string& name = text_of(kwargs(), "tag_name");
  rfid::RfidTag tag(text_of(kwargs(), "tag_id"), name);
  try {
    rfid::RfidHandler::instance().register_tag(tag);
  } catch (const dcf::ValueError&) {
    // The service refuses the name first (none, or one no card can be given), then the id.
    if (name.empty()) {
      throw config::schema::ValidationError(std::string(rfid::CARD_NAME_MISSING), "tag_name");
    }
    if (const std::optional<std::string_view> fault = rfid::card_name_fault(name)) {
      throw config::schema::ValidationError(std::string(*fault), "tag_name");
    }
    throw config::schema::ValidationError(std::string(rfid::CARD_ID_WRONG_LENGTH), "tag_id");
  }
  return nullptr;
}

DeleteRfidTagCommand::DeleteRfidTagCommand(const std::string& tag_id)
    : ApiCommand(NAME, {{"tag_id", tag_id}}) {}

Json DeleteRfidTagCommand::_do() {
  rfid::RfidHandler::instance().unregister_rfid_tag_locally(text_of(kwargs(), "tag_id"));
  return nullptr;
}

Json AutocalibrateRFIDReader::_do() {
  rfid::RfidHandler::instance().auto_calibrate_antenna_gain();
  return nullptr;
}

SetWpaConfigCommand::SetWpaConfigCommand(const std::string& ssid, const std::string& password)
    : ApiCommand(NAME, {{"ssid", ssid}, {"password", password}}) {}

Json SetWpaConfigCommand::_do() {
  config::check_stored_value("ssid", kwargs().at("ssid"));
  config::check_stored_value("wifisecret", kwargs().at("password"));
  network::Network::instance().set_new_wifi_config(text_of(kwargs(), "ssid"),
                                                   text_of(kwargs(), "password"));
  return nullptr;
}

SetMobileApnCommand::SetMobileApnCommand(const std::string& apn)
    : ApiCommand(NAME, {{"apn", apn}}) {}

Json SetMobileApnCommand::_do() {
  config::check_stored_value("manual_apn", kwargs().at("apn"));
  network::Network::instance().set_new_apn_config(text_of(kwargs(), "apn"));
  return nullptr;
}

GetStaticCfgCommand::GetStaticCfgCommand(const std::string& section, const std::string& pty,
                                         ConnId conn_id)
    : ApiCommand(NAME, {{"section", section}, {"pty", pty}, {"conn_id", conn_json(conn_id)}}) {}

Json GetStaticCfgCommand::_do() {
  const Json& args = kwargs();
  return config::ConfigHandler::instance().get_static_config(
      text_of(args, "section"), text_of(args, "pty"), conn_of(args.at("conn_id")));
}

SetIfaceStaticCfgCommand::SetIfaceStaticCfgCommand(int iface_type, const Json& static_cfg)
    : ApiCommand(NAME, {{"iface_type", iface_type}, {"static_cfg", static_cfg}}) {}

Json SetIfaceStaticCfgCommand::_do() {
  const Json& iface_type = kwargs().at("iface_type");
  const Json& static_cfg = kwargs().at("static_cfg");
  if (iface_type == static_cast<int>(network::NetworkIfaceType::ETHERNET)) {
    config::check_stored_value("wifi_static", static_cfg);
  }
  network::Network::instance().set_iface_static_cfg(iface_type, static_cfg);
  return nullptr;
}

GetConfigCommand::GetConfigCommand(const std::string& section, const std::string& pty,
                                   ConnId conn_id)
    : ApiCommand(NAME, {{"section", section}, {"pty", pty}, {"conn_id", conn_json(conn_id)}}) {}

Json GetConfigCommand::_do() {
  const Json& args = kwargs();
  return config::ConfigHandler::instance().get_config(
      text_of(args, "section"), text_of(args, "pty"), conn_of(args.at("conn_id")));
}

void register_shared_api_commands(ChargeboxApi& api) {
  (void)network::Network::instance();  // built before the workers that use it can start
  api.register_command<RegisterRfidCommand>();
  api.register_command<AddRfidTagCommand>();
  api.register_command<DeleteRfidTagCommand>();
  api.register_command<AutocalibrateRFIDReader>();
  api.register_command<SetWpaConfigCommand>();
  api.register_command<SetMobileApnCommand>();
  api.register_command<GetStaticCfgCommand>();
  api.register_command<SetIfaceStaticCfgCommand>();
  api.register_command<GetConfigCommand>();
  api.register_command<SetConfigCommand>();
}

}  // namespace dcf::api
