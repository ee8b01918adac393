#include "cloudiot/command/payment_commands.hpp"

#include <array>
#include <utility>

#include "cloudiot/command/named_args.hpp"
#include "toolbox/errors.hpp"

namespace dcf::cloudiot::command {

namespace {

using Json = toolbox::Json;

constexpr std::array<Param, 2> RFID_PARAMS = {{{"date_time", true}, {"rfid_code", true}}};
constexpr std::array<Param, 6> TPV_PARAMS = {{{"date_time", true},
                                              {"retencion", true},
                                              {"pedido", true},
                                              {"aut", false},
                                              {"rts", false},
                                              {"transaction_id", false}}};
constexpr std::array<Param, 2> WIRE_PARAMS = {{{"date_time", true}, {"status", true}}};

Json body_start(const toolbox::DateTime& date_time) {
  Json body = Json::object();
  body["datetime"] = TelemetryCommand::format_datetime(date_time);
  return body;
}

Json record_start(std::string_view class_name, const toolbox::DateTime& date_time) {
  Json record = Json::object();
  record["class_name"] = class_name;
  record["date_time"] = TelemetryCommand::format_datetime(date_time);
  return record;
}

Json or_empty(const Json& value) {
  return value.is_null() ? Json("") : value;
}

// 0 only for a value numerically equal to 0: a number of any kind, or false.
int connected(const Json& status) {
  if (status.is_boolean()) {
    return status.get<bool>() ? 1 : 0;
  }
  if (status.is_number()) {
    return status.get<double>() == 0.0 ? 0 : 1;
  }
  return 1;
}

// A record's date-time: its text in the records' form.
toolbox::DateTime record_datetime(std::string_view class_name, const NamedArgs& args) {
  const Json& value = *args.get("date_time");
  if (!value.is_string()) {
    throw TypeError(std::string(class_name) + "(): 'date_time' must be str, not " +
                    std::string(kind_name(value)));
  }
  return TelemetryCommand::parse_datetime(value.get<std::string>());
}

Json member_or_null(const NamedArgs& args, std::string_view name) {
  const Json* value = args.get(name);
  return value != nullptr ? *value : Json(nullptr);
}

[[noreturn]] void no_datetime(std::string_view class_name, const NamedArgs& args) {
  throw TypeError(std::string(class_name) + "(): 'date_time' must be a date-time, not " +
                  std::string(kind_name(*args.get("date_time"))));
}

Json rfid_body(const toolbox::DateTime& date_time, const Json& rfid_code) {
  Json body = body_start(date_time);
  body["rfid_code"] = rfid_code;
  return body;
}

Json tpv_body(const toolbox::DateTime& date_time, const Json& retencion, const Json& pedido,
              const Json& aut, const Json& rts, const Json& transaction_id) {
  Json body = body_start(date_time);
  body["retencion"] = retencion;
  body["pedido"] = pedido;
  body["aut"] = or_empty(aut);
  body["rts"] = or_empty(rts);
  body["transaction_id"] = or_empty(transaction_id);
  return body;
}

Json wire_body(const toolbox::DateTime& date_time, const Json& status) {
  Json body = body_start(date_time);
  body["connected"] = connected(status);
  return body;
}

}  // namespace

RfidPayment::RfidPayment(toolbox::DateTime date_time, Json rfid_code)
    : TelemetryCommand("RfidPayment", _command_name, rfid_body(date_time, rfid_code)),
      _date_time(date_time),
      _rfid_code(std::move(rfid_code)) {}

std::string RfidPayment::get_arg_dict() const {
  Json record = record_start(class_name(), _date_time);
  record["rfid_code"] = _rfid_code;
  return toolbox::dump_json(record);
}

std::unique_ptr<CommandBase> RfidPayment::construct_from(Json& members) {
  const NamedArgs args("RfidPayment", members, RFID_PARAMS);
  no_datetime("RfidPayment", args);
}

std::unique_ptr<CommandBase> RfidPayment::get_instance_from_dict(Json& arg_dict) {
  const NamedArgs args("RfidPayment", arg_dict, RFID_PARAMS);
  return std::make_unique<RfidPayment>(record_datetime("RfidPayment", args),
                                       *args.get("rfid_code"));
}

TPVPayment::TPVPayment(toolbox::DateTime date_time, Json retencion, Json pedido, Json aut, Json rts,
                       Json transaction_id)
    : TelemetryCommand("TPVPayment", _command_name,
                       tpv_body(date_time, retencion, pedido, aut, rts, transaction_id)),
      _date_time(date_time),
      _retencion(std::move(retencion)),
      _pedido(std::move(pedido)),
      _aut(std::move(aut)),
      _rts(std::move(rts)),
      _transaction_id(std::move(transaction_id)) {}

std::string TPVPayment::get_arg_dict() const {
  Json record = record_start(class_name(), _date_time);
  record["retencion"] = _retencion;
  record["pedido"] = _pedido;
  record["aut"] = _aut;
  record["rts"] = _rts;
  record["transaction_id"] = _transaction_id;
  return toolbox::dump_json(record);
}

std::unique_ptr<CommandBase> TPVPayment::construct_from(Json& members) {
  const NamedArgs args("TPVPayment", members, TPV_PARAMS);
  no_datetime("TPVPayment", args);
}

std::unique_ptr<CommandBase> TPVPayment::get_instance_from_dict(Json& arg_dict) {
  const NamedArgs args("TPVPayment", arg_dict, TPV_PARAMS);
  return std::make_unique<TPVPayment>(record_datetime("TPVPayment", args), *args.get("retencion"),
                                      *args.get("pedido"), member_or_null(args, "aut"),
                                      member_or_null(args, "rts"),
                                      member_or_null(args, "transaction_id"));
}

WireConnectedChange::WireConnectedChange(toolbox::DateTime date_time, Json status)
    : TelemetryCommand("WireConnectedChange", _command_name, wire_body(date_time, status)),
      _date_time(date_time),
      _status(std::move(status)) {}

std::string WireConnectedChange::get_arg_dict() const {
  Json record = record_start(class_name(), _date_time);
  record["status"] = _status;
  return toolbox::dump_json(record);
}

std::unique_ptr<CommandBase> WireConnectedChange::construct_from(Json& members) {
  const NamedArgs args("WireConnectedChange", members, WIRE_PARAMS);
  no_datetime("WireConnectedChange", args);
}

std::unique_ptr<CommandBase> WireConnectedChange::get_instance_from_dict(Json& arg_dict) {
  const NamedArgs args("WireConnectedChange", arg_dict, WIRE_PARAMS);
  return std::make_unique<WireConnectedChange>(record_datetime("WireConnectedChange", args),
                                               *args.get("status"));
}

}  // namespace dcf::cloudiot::command
