#include "cloudiot/command/one_shot_commands.hpp"

#include <array>
#include <exception>
#include <map>

#include "cloudiot/cancellation.hpp"
#include "cloudiot/device_client/errors.hpp"
#include "cloudiot/handler.hpp"
#include "config/external_pty/external_pty.hpp"
#include "error_reporting/handler.hpp"
#include "log/mask.hpp"
#include "toolbox/repr.hpp"

#include "cloudiot/command/named_args.hpp"
#include "cloudiot/one_shot_handler.hpp"

namespace dcf::cloudiot::command {

namespace {

// A registry time as the report writes it: the UTC reading to the second, no zone.
toolbox::Json report_time(const std::optional<error_reporting::Timestamp>& stamp) {
  if (!stamp) {
    return nullptr;
  }
  return TelemetryCommand::format_datetime(toolbox::DateTime{
      std::chrono::local_time<toolbox::Micros>(stamp->instant.time_since_epoch()), std::nullopt});
}

// A refusal that no later attempt can turn: a client error other than "too many requests".
bool refused_for_good(const device_client::TwinPatchError& error) {
  return error.status() >= 400 && error.status() < 500 && error.status() != 429;
}

std::string record_of(std::string_view class_name) {
  toolbox::Json record = toolbox::Json::object();
  record["class_name"] = class_name;
  return toolbox::dump_json(record);
}

}  // namespace

CrashReportCommand::CrashReportCommand()
    : TelemetryCommand("CrashReportCommand", _command_name, toolbox::Json::object()) {}

std::string CrashReportCommand::get_arg_dict() const {
  return record_of(class_name());
}

void CrashReportCommand::enqueue(int conn_id) const {
  _logger.info("Enqueuing error report " + std::to_string(conn_id) + " ...");
  OneShotHandler::instance().write(*this, conn_id);
}

std::unique_ptr<CommandBase> CrashReportCommand::construct_from(toolbox::Json& members) {
  const NamedArgs none("CrashReportCommand", members, std::span<const Param>());
  return std::make_unique<CrashReportCommand>();
}

toolbox::Json CrashReportCommand::_convert_data_to_cloud(
    const std::vector<error_reporting::ErrorData>& data) {
  toolbox::Json entries = toolbox::Json::array();
  // Code name -> latest unreported resolution; codes in the order they first qualified.
  std::vector<std::pair<std::string, error_reporting::Timestamp>> resolutions;
  for (const error_reporting::ErrorData& record : data) {
    const std::string code(error_reporting::error_code_name(record.code));
    if (!record.error_reported) {
      toolbox::Json entry = toolbox::Json::object();
      entry["code"] = code;
      entry["active"] = true;
      entry["message"] = record.message;
      entry["timestamp"] = report_time(record.creation_timestamp);
      entries.push_back(std::move(entry));
    }
    if (!record.resolution_reported && record.resolution_timestamp) {
      auto known = std::find_if(resolutions.begin(), resolutions.end(),
                                [&](const auto& entry) { return entry.first == code; });
      if (known == resolutions.end()) {
        resolutions.emplace_back(code, *record.resolution_timestamp);
      } else if (record.resolution_timestamp->instant > known->second.instant) {
        known->second = *record.resolution_timestamp;
      }
    }
  }
  for (const auto& [code, stamp] : resolutions) {
    toolbox::Json entry = toolbox::Json::object();
    entry["code"] = code;
    entry["active"] = false;
    entry["timestamp"] = report_time(stamp);
    entries.push_back(std::move(entry));
  }
  return entries;
}

boost::asio::awaitable<bool> CrashReportCommand::_send(int conn_id) {
  error_reporting::ErrorHandler registry(conn_id);
  std::vector<error_reporting::ErrorData> errors = registry.get_errors_to_report();
  _data = _convert_data_to_cloud(errors);
  if (_data.empty()) {
    _logger.warning("Report data is empty. Discarding telemetry message ...");
    co_return false;
  }
  const bool sent = co_await TelemetryCommand::_send(conn_id);
  if (sent) {
    registry.flag_as_notified(errors);
  }
  co_return sent;
}

PatchTwinReportedProperties::PatchTwinReportedProperties()
    : CommandBase("PatchTwinReportedProperties") {}

std::string PatchTwinReportedProperties::get_arg_dict() const {
  return record_of(class_name());
}

void PatchTwinReportedProperties::enqueue(int conn_id) const {
  _logger.info("Enqueuing connector " + std::to_string(conn_id) + " twin ...");
  OneShotHandler::instance().write(*this, conn_id);
}

std::unique_ptr<CommandBase> PatchTwinReportedProperties::construct_from(toolbox::Json& members) {
  const NamedArgs none("PatchTwinReportedProperties", members, std::span<const Param>());
  return std::make_unique<PatchTwinReportedProperties>();
}

boost::asio::awaitable<bool> PatchTwinReportedProperties::_send(int conn_id) {
  const std::string id = std::to_string(conn_id);
  CloudIoTHandler& handler = _get_cloud_iot_handler();
  const toolbox::Json reported =
      config::ExternalPropertyInterface::instance().get_reported_properties(conn_id);
  const toolbox::Json patch = handler.update_reported_pty_cache(conn_id, reported);
  if (patch.empty()) {
    _logger.debug("Reported properties have not changed and will not be sent again");
    co_return false;
  }
  device_client::IoTHubDeviceClient& client = handler.get_device_client(conn_id);
  const std::string shown = log::mask_secrets(toolbox::py_repr(patch));
  while (true) {
    _logger.info("Reporting connector " + id + " properties: " + shown);
    bool done = false;
    bool refused = false;
    try {
      auto patching = client.patch_twin_reported_properties(patch);
      co_await std::move(patching);
      done = true;
    } catch (const device_client::TwinPatchError& e) {
      refused = refused_for_good(e);
      _logger.error(std::string("Could not send reported properties. Error: ") + e.what() +
                    (refused ? ". The patch is dropped: the hub will not take it" : ""));
    } catch (const std::exception& e) {
      if (is_cancellation(e)) {
        throw;
      }
      _logger.error(std::string("Could not send reported properties. Error: ") + e.what());
    }
    if (done) {
      break;
    }
    if (refused) {
      co_return false;
    }
    const auto retry_pause = CloudIoTHandler::settings().retry_pause;
    co_await pause(retry_pause);
  }
  _logger.info("Done sending reported properties");
  co_return true;
}

}  // namespace dcf::cloudiot::command
