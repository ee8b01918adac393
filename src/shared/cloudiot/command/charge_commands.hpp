#pragma once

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

 private:
  EndChargeArgs _args;
};

}  // namespace dcf::cloudiot::command
