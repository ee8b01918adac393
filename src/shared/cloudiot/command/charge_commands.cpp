#include "cloudiot/command/charge_commands.hpp"

#include <array>
#include <utility>

#include "cloudiot/command/named_args.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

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

// The constructors' parameters, in their order.
constexpr std::array<Param, 5> START_PARAMS = {{{"id_charge", true},
                                                {"date_time", true},
                                                {"evcc_id", false},
                                                {"rfid_code", false},
                                                {"rfid_name", false}}};
constexpr std::array<Param, 7> END_PARAMS = {{{"id_charge", true},
                                              {"energy", true},
                                              {"energy_by_hour", true},
                                              {"date_time", true},
                                              {"evcc_id", false},
                                              {"rfid_code", false},
                                              {"rfid_name", false}}};

// A record's date-time: its text in the records' form.
toolbox::DateTime record_datetime(std::string_view class_name, const NamedArgs& args) {
  const toolbox::Json& value = *args.get("date_time");
  if (!value.is_string()) {
    throw TypeError(std::string(class_name) + "(): 'date_time' must be str, not " +
                    std::string(kind_name(value)));
  }
  return TelemetryCommand::parse_datetime(value.get<std::string>());
}

// The members that both charge messages take, from a record.
template <typename Args>
void identity(Args& a, const NamedArgs& args) {
  a.id_charge = args.optional_text("id_charge");
  a.evcc_id = args.optional_text("evcc_id");
  a.rfid_code = args.optional_text("rfid_code");
  a.rfid_name = args.optional_text("rfid_name");
}

[[noreturn]] void no_datetime(std::string_view class_name, const NamedArgs& args) {
  throw TypeError(std::string(class_name) + "(): 'date_time' must be a date-time, not " +
                  std::string(kind_name(*args.get("date_time"))));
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

std::unique_ptr<CommandBase> StartChargeCommand::construct_from(toolbox::Json& members) {
  const NamedArgs args("StartChargeCommand", members, START_PARAMS);
  no_datetime("StartChargeCommand", args);
}

std::unique_ptr<CommandBase> StartChargeCommand::get_instance_from_dict(toolbox::Json& arg_dict) {
  const NamedArgs args("StartChargeCommand", arg_dict, START_PARAMS);
  StartChargeArgs a;
  a.date_time = record_datetime("StartChargeCommand", args);
  identity(a, args);
  return std::make_unique<StartChargeCommand>(std::move(a));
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

std::unique_ptr<CommandBase> EndChargeCommand::construct_from(toolbox::Json& members) {
  const NamedArgs args("EndChargeCommand", members, END_PARAMS);
  no_datetime("EndChargeCommand", args);
}

std::unique_ptr<CommandBase> EndChargeCommand::get_instance_from_dict(toolbox::Json& arg_dict) {
  const NamedArgs args("EndChargeCommand", arg_dict, END_PARAMS);
  EndChargeArgs a;
  a.date_time = record_datetime("EndChargeCommand", args);
  const toolbox::Json& energy = *args.get("energy");
  if (energy.is_string()) {
    a.energy = toolbox::parse_float(energy.get<std::string>());
  } else if (energy.is_number()) {
    a.energy = energy.get<double>();
  } else {
    throw TypeError("EndChargeCommand(): 'energy' must be a number or its text, not " +
                    std::string(kind_name(energy)));
  }
  a.energy_by_hour = args.text("energy_by_hour");
  identity(a, args);
  return std::make_unique<EndChargeCommand>(std::move(a));
}

}  // namespace dcf::cloudiot::command
