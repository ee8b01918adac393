#include "rfid/card_entry.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "config/schema/validation_error.hpp"
#include "log/escape.hpp"
#include "toolbox/errors.hpp"

namespace dcf::rfid {
namespace {

bool is_card_id(std::string_view id) {
  return !id.empty() &&
         std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(uint8_t(c)) != 0; });
}

config::schema::Field::Validator rule(bool (*accepts)(std::string_view), std::string_view message) {
  return [accepts, message](const config::schema::Json& value, const config::schema::Context&) {
    if (value.is_string() && !accepts(value.get_ref<const std::string&>())) {
      throw config::schema::ValidationError(std::string(message));
    }
  };
}

bool is_card_name(std::string_view name) {
  return !log::has_control_character(name);
}

}  // namespace

void check_card_name(std::string_view name) {
  if (!is_card_name(name)) {
    throw ValueError(std::string(CARD_NAME_REFUSED));
  }
}

void check_card_id(std::string_view id) {
  if (!is_card_id(id)) {
    throw ValueError(std::string(CARD_ID_REFUSED));
  }
}

config::schema::Field::Validator card_name_rule() {
  return rule(is_card_name, CARD_NAME_REFUSED);
}

config::schema::Field::Validator card_id_rule() {
  return rule(is_card_id, CARD_ID_REFUSED);
}

}  // namespace dcf::rfid
