#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "toolbox/json.hpp"

namespace dcf::cloudiot::command {

// A constructor parameter: its name and whether it has a default.
struct Param {
  std::string_view name;
  bool required;
};

// The members of a record read as a constructor's named arguments: every member must name a
// parameter, every required parameter must be there. dcf::TypeError in the system's words
// otherwise ("StartChargeCommand() got an unexpected keyword argument 'x'", "StartChargeCommand()
// missing 1 required argument: 'id_charge'").
class NamedArgs {
 public:
  NamedArgs(std::string_view class_name, const toolbox::Json& members,
            std::span<const Param> params);

  // The member's value; nullptr when it is absent.
  const toolbox::Json* get(std::string_view name) const;
  // A text or null member; dcf::TypeError for any other kind.
  std::optional<std::string> optional_text(std::string_view name) const;
  // A required member that must be text; dcf::TypeError for any other kind.
  std::string text(std::string_view name) const;

 private:
  std::string _class_name;
  const toolbox::Json& _members;
};

// The kind of a JSON value as error texts name it: str, int, float, bool, NoneType, list, dict.
std::string_view kind_name(const toolbox::Json& value);

}  // namespace dcf::cloudiot::command
