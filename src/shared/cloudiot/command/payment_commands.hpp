#pragma once

#include <memory>
#include <string>

#include "cloudiot/command/command_base.hpp"

// The payment and cable-state telemetry. Nothing in the station builds these; records of them in
// a backlog are rebuilt and sent like the others. Their fields other than the date-time are JSON
// values carried unchanged.
namespace dcf::cloudiot::command {

// A payment identified by a card code: "rfidpayment".
class RfidPayment : public TelemetryCommand {
 public:
  static constexpr std::string_view _command_name = "rfidpayment";

  RfidPayment(toolbox::DateTime date_time, toolbox::Json rfid_code);
  std::string get_arg_dict() const override;

  // The generic rebuild's constructor: members as they stand, so a record (whose date-time is
  // text) never gets through it.
  static std::unique_ptr<CommandBase> construct_from(toolbox::Json& members);
  // The class's own rebuild from a record without "class_name": "date_time" read back strictly,
  // then the constructor. dcf::ValueError for a date-time of another layout, dcf::TypeError for a
  // member the constructor does not take or a required one missing.
  static std::unique_ptr<CommandBase> get_instance_from_dict(toolbox::Json& arg_dict);

 private:
  toolbox::DateTime _date_time;
  toolbox::Json _rfid_code;
};

// A payment terminal's payment: "tpvpayment". Absent aut, rts and transaction_id are null in the
// record and the empty text in the body.
class TPVPayment : public TelemetryCommand {
 public:
  static constexpr std::string_view _command_name = "tpvpayment";

  TPVPayment(toolbox::DateTime date_time, toolbox::Json retencion, toolbox::Json pedido,
             toolbox::Json aut = nullptr, toolbox::Json rts = nullptr,
             toolbox::Json transaction_id = nullptr);
  std::string get_arg_dict() const override;

  static std::unique_ptr<CommandBase> construct_from(toolbox::Json& members);
  static std::unique_ptr<CommandBase> get_instance_from_dict(toolbox::Json& arg_dict);

 private:
  toolbox::DateTime _date_time;
  toolbox::Json _retencion;
  toolbox::Json _pedido;
  toolbox::Json _aut;
  toolbox::Json _rts;
  toolbox::Json _transaction_id;
};

// A change of the connector's cable state: "wireconnectedchange", "connected" 0 only for a
// status numerically equal to 0 (0, 0.0, -0.0, false), 1 for anything else.
class WireConnectedChange : public TelemetryCommand {
 public:
  static constexpr std::string_view _command_name = "wireconnectedchange";

  WireConnectedChange(toolbox::DateTime date_time, toolbox::Json status);
  std::string get_arg_dict() const override;

  static std::unique_ptr<CommandBase> construct_from(toolbox::Json& members);
  static std::unique_ptr<CommandBase> get_instance_from_dict(toolbox::Json& arg_dict);

 private:
  toolbox::DateTime _date_time;
  toolbox::Json _status;
};

}  // namespace dcf::cloudiot::command
