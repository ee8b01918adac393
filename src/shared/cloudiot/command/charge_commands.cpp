#include "cloudiot/command/charge_commands.hpp"

#include <utility>

#include "toolbox/repr.hpp"

namespace dcf::cloudiot::command {

namespace {

toolbox::Json optional_text(const std::optional<std::string>& text) {
  return text ? toolbox::Json(*text) : toolbox::Json(nullptr);
}

void add_when_given(toolbox::Json& body, const char* key, const std::optional<std::string>& text) {
  if (text && !text->empty()) {
    body[key] = *text;
  }
}

toolbox::Json start_body(const StartChargeArgs& a) {
  toolbox::Json body = toolbox::Json::object();
  body["datetime"] = TelemetryCommand::format_datetime(a.date_time);
  body["idCharge"] = optional_text(a.id_charge);
  add_when_given(body, "evccId", a.evcc_id);
  add_when_given(body, "rfidCode", a.rfid_code);
  add_when_given(body, "rfidName", a.rfid_name);
  return body;
}

toolbox::Json end_body(const EndChargeArgs& a) {
  toolbox::Json body = toolbox::Json::object();
  body["datetime"] = TelemetryCommand::format_datetime(a.date_time);
  body["idCharge"] = optional_text(a.id_charge);
  body["energy"] = toolbox::format_float(a.energy);
  body["energyByHour"] = a.energy_by_hour;
  add_when_given(body, "evccId", a.evcc_id);
  add_when_given(body, "rfidCode", a.rfid_code);
  add_when_given(body, "rfidName", a.rfid_name);
  return body;
}

}  // namespace

StartChargeCommand::StartChargeCommand(StartChargeArgs args)
    : TelemetryCommand("StartChargeCommand", _command_name, start_body(args)),
      _args(std::move(args)) {}

std::string StartChargeCommand::get_arg_dict() const {
  toolbox::Json record = toolbox::Json::object();
  record["class_name"] = "StartChargeCommand";
  record["date_time"] = format_datetime(_args.date_time);
  record["id_charge"] = optional_text(_args.id_charge);
  record["evcc_id"] = optional_text(_args.evcc_id);
  record["rfid_code"] = optional_text(_args.rfid_code);
  record["rfid_name"] = optional_text(_args.rfid_name);
  return toolbox::dump_json(record);
}

EndChargeCommand::EndChargeCommand(EndChargeArgs args)
    : TelemetryCommand("EndChargeCommand", _command_name, end_body(args)), _args(std::move(args)) {}

std::string EndChargeCommand::get_arg_dict() const {
  toolbox::Json record = toolbox::Json::object();
  record["class_name"] = "EndChargeCommand";
  record["date_time"] = format_datetime(_args.date_time);
  record["id_charge"] = optional_text(_args.id_charge);
  record["evcc_id"] = optional_text(_args.evcc_id);
  record["rfid_code"] = optional_text(_args.rfid_code);
  record["rfid_name"] = optional_text(_args.rfid_name);
  record["energy"] = toolbox::format_float(_args.energy);
  record["energy_by_hour"] = _args.energy_by_hour;
  return toolbox::dump_json(record);
}

}  // namespace dcf::cloudiot::command
