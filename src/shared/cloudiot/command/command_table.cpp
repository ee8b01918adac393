#include "cloudiot/command/command_table.hpp"

#include <string>

#include "cloudiot/command/charge_commands.hpp"
#include "cloudiot/command/one_shot_commands.hpp"
#include "cloudiot/command/payment_commands.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::cloudiot::command {

namespace {

// The table itself: a fixed list, so that exactly these names resolve in every process.
const std::array<CommandClass, 7> CLASSES = {{
    {"CrashReportCommand", &CrashReportCommand::construct_from, nullptr},
    {"EndChargeCommand", &EndChargeCommand::construct_from,
     &EndChargeCommand::get_instance_from_dict},
    {"PatchTwinReportedProperties", &PatchTwinReportedProperties::construct_from, nullptr},
    {"RfidPayment", &RfidPayment::construct_from, &RfidPayment::get_instance_from_dict},
    {"StartChargeCommand", &StartChargeCommand::construct_from,
     &StartChargeCommand::get_instance_from_dict},
    {"TPVPayment", &TPVPayment::construct_from, &TPVPayment::get_instance_from_dict},
    {"WireConnectedChange", &WireConnectedChange::construct_from,
     &WireConnectedChange::get_instance_from_dict},
}};

}  // namespace

std::unique_ptr<CommandBase> CommandClass::construct(toolbox::Json& members) const {
  return construct_from(members);
}

std::unique_ptr<CommandBase> CommandClass::get_instance_from_dict(toolbox::Json& arg_dict) const {
  if (own_rebuild != nullptr) {
    return own_rebuild(arg_dict);
  }
  return CommandBase::get_instance_from_dict(arg_dict);
}

const std::array<CommandClass, 7>& command_classes() {
  return CLASSES;
}

const CommandClass& find_command_class(std::string_view name) {
  for (const CommandClass& c : CLASSES) {
    if (c.name == name) {
      return c;
    }
  }
  throw KeyError(std::string(name));
}

std::string take_class_name(toolbox::Json& record) {
  if (!record.is_object()) {
    throw TypeError("A command record is a JSON object, not " + toolbox::py_repr(record));
  }
  const auto found = record.find("class_name");
  if (found == record.end()) {
    throw KeyError("class_name");
  }
  const toolbox::Json class_name = *found;
  record.erase(found);
  if (!class_name.is_string()) {
    throw KeyError(toolbox::py_repr(class_name));
  }
  return class_name.get<std::string>();
}

std::unique_ptr<CommandBase> rebuild_backlog_record(std::string_view text) {
  toolbox::Json record = toolbox::parse_json(text);
  return find_command_class(take_class_name(record)).get_instance_from_dict(record);
}

std::unique_ptr<CommandBase> rebuild_one_shot_record(std::string_view text) {
  toolbox::Json record = toolbox::parse_json(text);
  return CommandBase::get_instance_from_dict(record);
}

}  // namespace dcf::cloudiot::command
