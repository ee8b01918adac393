#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error_reporting/error_data.hpp"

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

  // The report's entries: a fault entry per record whose fault is unreported, in the records'
  // order, then one resolution entry per code with an unreported resolution, carrying the latest
  // such time, codes in the order they first qualified. Reads the records only.
  static toolbox::Json _convert_data_to_cloud(const std::vector<error_reporting::ErrorData>& data);

 protected:
  // The connector's unreported records as the body (a bare array), sent as telemetry; the records
  // are flagged as reported only once the hub took the message. False, with a warning, when
  // there is nothing to report.
  boost::asio::awaitable<bool> _send(int conn_id) override;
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

 protected:
  // The connector's reported properties merged into its cache; only the difference is patched,
  // retried until the hub takes it (true). False, with a debug line, when nothing changed, and
  // with an error line when the hub refuses the patch for good (a 4xx status other than 429):
  // such a patch is not sent again, and its values stay in the cache.
  boost::asio::awaitable<bool> _send(int conn_id) override;
};

}  // namespace dcf::cloudiot::command
