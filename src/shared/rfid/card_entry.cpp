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

// Characters as the user counts them: UTF-8 continuation bytes do not start one.
std::size_t characters(std::string_view text) {
  return std::size_t(
      std::count_if(text.begin(), text.end(), [](char c) { return (uint8_t(c) & 0xc0) != 0x80; }));
}

}  // namespace

std::optional<std::string_view> card_name_fault(std::string_view name) {
  // No more bytes than the cap are no more characters either.
  if (name.size() > MAX_CARD_NAME && characters(name) > MAX_CARD_NAME) {
    return CARD_NAME_TOO_LONG;
  }
  if (log::has_control_character(name)) {
    return CARD_NAME_REFUSED;
  }
  if (name == "null") {
    return CARD_NAME_RESERVED;
  }
  return std::nullopt;
}

void check_card_name(std::string_view name) {
  if (const auto fault = card_name_fault(name)) {
    throw ValueError(std::string(*fault));
  }
}

void check_card_id(std::string_view id) {
  if (!is_card_id(id)) {
    throw ValueError(std::string(CARD_ID_REFUSED));
  }
}

config::schema::Field::Validator card_name_rule() {
  return [](const config::schema::Json& value, const config::schema::Context&) {
    if (!value.is_string()) {
      return;
    }
    if (const auto fault = card_name_fault(value.get_ref<const std::string&>())) {
      throw config::schema::ValidationError(std::string(*fault));
    }
  };
}

config::schema::Field::Validator card_id_rule() {
  return [](const config::schema::Json& value, const config::schema::Context&) {
    if (value.is_string() && !is_card_id(value.get_ref<const std::string&>())) {
      throw config::schema::ValidationError(std::string(CARD_ID_REFUSED));
    }
  };
}

}  // namespace dcf::rfid
