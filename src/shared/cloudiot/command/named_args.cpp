#include "cloudiot/command/named_args.hpp"

#include "toolbox/errors.hpp"

namespace dcf::cloudiot::command {

std::string_view kind_name(const toolbox::Json& value) {
  switch (value.type()) {
    case toolbox::Json::value_t::string:
      return "str";
    case toolbox::Json::value_t::boolean:
      return "bool";
    case toolbox::Json::value_t::number_integer:
    case toolbox::Json::value_t::number_unsigned:
      return "int";
    case toolbox::Json::value_t::number_float:
      return "float";
    case toolbox::Json::value_t::array:
      return "list";
    case toolbox::Json::value_t::object:
      return "dict";
    default:
      return "NoneType";
  }
}

NamedArgs::NamedArgs(std::string_view class_name, const toolbox::Json& members,
                     std::span<const Param> params)
    : _class_name(class_name), _members(members) {
  if (!members.is_object()) {
    throw TypeError(_class_name + "() takes named arguments, not " +
                    std::string(kind_name(members)));
  }
  for (const auto& [name, value] : members.items()) {
    bool known = false;
    for (const Param& p : params) {
      known = known || p.name == name;
    }
    if (!known) {
      throw TypeError(_class_name + "() got an unexpected keyword argument '" + name + "'");
    }
  }
  for (const Param& p : params) {
    if (p.required && !members.contains(p.name)) {
      throw TypeError(_class_name + "() missing 1 required argument: '" + std::string(p.name) +
                      "'");
    }
  }
}

const toolbox::Json* NamedArgs::get(std::string_view name) const {
  const auto found = _members.find(name);
  return found == _members.end() ? nullptr : &*found;
}

std::optional<std::string> NamedArgs::optional_text(std::string_view name) const {
  const toolbox::Json* value = get(name);
  if (value == nullptr || value->is_null()) {
    return std::nullopt;
  }
  if (!value->is_string()) {
    throw TypeError(_class_name + "(): '" + std::string(name) + "' must be str or None, not " +
                    std::string(kind_name(*value)));
  }
  return value->get<std::string>();
}

std::string NamedArgs::text(std::string_view name) const {
  const toolbox::Json* value = get(name);
  if (value == nullptr || !value->is_string()) {
    throw TypeError(_class_name + "(): '" + std::string(name) + "' must be str, not " +
                    std::string(value == nullptr ? "NoneType" : kind_name(*value)));
  }
  return value->get<std::string>();
}

}  // namespace dcf::cloudiot::command
