#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "cloudiot/command/command_base.hpp"
#include "toolbox/json.hpp"

namespace dcf::cloudiot::command {

// One class of the table: its constructor from named members (as the generic rebuild hands them)
// and, where the class has one, its own rebuild from a backlog record without "class_name".
struct CommandClass {
  using Factory = std::unique_ptr<CommandBase> (*)(toolbox::Json& members);

  std::string_view name;
  Factory construct_from;
  Factory own_rebuild;  // nullptr: the class rebuilds through the generic rebuild

  std::unique_ptr<CommandBase> construct(toolbox::Json& members) const;
  // The class's get_instance_from_dict: its own, or the generic one.
  std::unique_ptr<CommandBase> get_instance_from_dict(toolbox::Json& arg_dict) const;
};

// The seven command classes, in the order the package exports them.
const std::array<CommandClass, 7>& command_classes();

// The class of that exact name; dcf::KeyError carrying the name for any other.
const CommandClass& find_command_class(std::string_view name);

// Takes "class_name" out of a decoded record and returns it: dcf::TypeError when the record is no
// JSON object, dcf::KeyError when the member is missing or is no text. The record no longer holds
// the member afterwards.
std::string take_class_name(toolbox::Json& record);

// A backlog record's command: the text read by the toolbox JSON reader, "class_name" taken out,
// the rest rebuilt by that class's get_instance_from_dict. Throws what the reading or the rebuild
// throws (dcf::ValueError, dcf::KeyError, dcf::TypeError, ...).
std::unique_ptr<CommandBase> rebuild_backlog_record(std::string_view text);
// A one-shot record's command: the whole object through the generic rebuild.
std::unique_ptr<CommandBase> rebuild_one_shot_record(std::string_view text);

}  // namespace dcf::cloudiot::command
