#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cloudiot/command/command_base.hpp"

// The two messages of the one-shot channel. Their records carry only the class name: what they
// send is gathered when they are sent. The fault registry and the external-property interface
// publish these records; the cloud thread rebuilds them here.
namespace dcf::cloudiot::command {

// The connector's unreported faults and resolutions, as the telemetry "crashreport".
class CrashReportCommand : public TelemetryCommand {
 public:
  static constexpr std::string_view _command_name = "crashreport";

  CrashReportCommand();
  // {"class_name": "CrashReportCommand"}
  std::string get_arg_dict() const override;
  // Logs "Enqueuing error report <conn_id> ..." and publishes the record on the connector's
  // one-shot channel.
  void enqueue(int conn_id) const override;

  // The constructor as the generic rebuild calls it: no member is taken.
  static std::unique_ptr<CommandBase> construct_from(toolbox::Json& members);
};

// The connector's changed reported properties, as a device-twin patch.
class PatchTwinReportedProperties : public CommandBase {
 public:
  PatchTwinReportedProperties();
  // {"class_name": "PatchTwinReportedProperties"}
  std::string get_arg_dict() const override;
  // Logs "Enqueuing connector <conn_id> twin ..." and publishes the record on the connector's
  // one-shot channel.
  void enqueue(int conn_id) const override;

  static std::unique_ptr<CommandBase> construct_from(toolbox::Json& members);
};

}  // namespace dcf::cloudiot::command
