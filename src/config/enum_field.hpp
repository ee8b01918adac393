#pragma once

#include <string>
#include <string_view>

#include "config/schema/field.hpp"
#include "config/schema/messages.hpp"
#include "src/utils/enums.hpp"
#include "toolbox/repr.hpp"

namespace dcf::morlan::config {

// A rule accepting the values of the enumeration E; otherwise `prefix` followed by every value
// in member order, joined by ", " ("Must be one of 0, 1, 2, 3").
template <utils::IntEnum E>
dcf::config::schema::Field::Validator enum_value_rule(std::string_view prefix) {
  std::string message(prefix);
  bool first = true;
  for (const auto& member : utils::enum_members<E>()) {
    if (!first) {
      message += ", ";
    }
    first = false;
    message += std::to_string(utils::enum_value(member.value));
  }
  return [message](const toolbox::Json& value, const dcf::config::schema::Context&) {
    if (!utils::enum_find_value<E>(value.get<int64_t>())) {
      throw dcf::config::schema::ValidationError(message);
    }
  };
}

}  // namespace dcf::morlan::config
