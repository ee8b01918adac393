#include "cloudiot/command/one_shot_commands.hpp"

#include <array>

#include "cloudiot/command/named_args.hpp"
#include "cloudiot/one_shot_handler.hpp"

namespace dcf::cloudiot::command {

namespace {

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

}  // namespace dcf::cloudiot::command
