#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cloudiot/command/command_base.hpp"

// The telemetry of a charging session: "startcharge" when the charge starts, "endcharge" when it
// ends. Optional texts that are absent or empty are left out of the body; the record holds them
// all (null when absent).
namespace dcf::cloudiot::command {

struct StartChargeArgs {
  std::optional<std::string> id_charge;
  toolbox::DateTime date_time;  // local wall-clock time
  std::optional<std::string> evcc_id;
  std::optional<std::string> rfid_code;
  std::optional<std::string> rfid_name;
};

class StartChargeCommand : public TelemetryCommand {
 public:
  static constexpr std::string_view _command_name = "startcharge";

  explicit StartChargeCommand(StartChargeArgs args);
  std::string get_arg_dict() const override;

  // The constructor as the generic rebuild calls it: named members as they stand. A record
  // carries its date-time as text, which is no date-time: this always fails once the names check
  // out (records of this class are rebuilt by get_instance_from_dict).
  static std::unique_ptr<CommandBase> construct_from(toolbox::Json& members);
  // The class's own rebuild from a record without "class_name": "date_time" read back from its
  // text, then the constructor. dcf::ValueError for a date-time of another layout, dcf::TypeError
  // for a member the constructor does not take, a required one missing or a value of another kind.
  static std::unique_ptr<CommandBase> get_instance_from_dict(toolbox::Json& arg_dict);

 private:
  StartChargeArgs _args;
};

struct EndChargeArgs {
  std::optional<std::string> id_charge;
  double energy = 0.0;         // kWh
  std::string energy_by_hour;  // kWh per clock hour, joined by "|"
  toolbox::DateTime date_time;
  std::optional<std::string> evcc_id;
  std::optional<std::string> rfid_code;
  std::optional<std::string> rfid_name;
};

class EndChargeCommand : public TelemetryCommand {
 public:
  static constexpr std::string_view _command_name = "endcharge";

  explicit EndChargeCommand(EndChargeArgs args);
  std::string get_arg_dict() const override;

  // As StartChargeCommand's; the own rebuild also reads "energy" from a number text or a number.
  static std::unique_ptr<CommandBase> construct_from(toolbox::Json& members);
  static std::unique_ptr<CommandBase> get_instance_from_dict(toolbox::Json& arg_dict);

 private:
  EndChargeArgs _args;
};

}  // namespace dcf::cloudiot::command
