#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ocpp/v16/text_enum.hpp"
#include "toolbox/json.hpp"
#include "toolbox/repr.hpp"

namespace dcf::ocpp::v16 {

// The value of an enumeration-typed field: a member where our code builds the record, or the
// text as received where the record is built from a payload. A received text is kept unchanged,
// never turned into a member, and compares with members by text, so both read alike.
template <TextEnum E>
class EnumValue {
 public:
  using Enum = E;

  EnumValue(E member) : _value(member) {}
  EnumValue(std::string text) : _value(std::move(text)) {}
  EnumValue(std::string_view text) : _value(std::string(text)) {}
  EnumValue(const char* text) : _value(std::string(text)) {}

  // The member it holds; none for a received text, also one that is a member's wire text.
  std::optional<E> member() const {
    const E* member = std::get_if<E>(&_value);
    return member != nullptr ? std::optional<E>(*member) : std::nullopt;
  }

  // The wire text of the member, or the text as received.
  std::string_view text() const {
    const E* member = std::get_if<E>(&_value);
    return member != nullptr ? wire_text(*member) : std::string_view(std::get<std::string>(_value));
  }

  // A member in its printed form (ChargePointStatus.charging), a text quoted ('Charging').
  std::string repr() const {
    const E* member = std::get_if<E>(&_value);
    return member != nullptr ? to_string(*member)
                             : toolbox::py_repr_str(std::get<std::string>(_value));
  }

 private:
  std::variant<E, std::string> _value;
};

// JSON: the text, whichever of the two it holds.
template <TextEnum E>
void to_json(toolbox::Json& json, const EnumValue<E>& value) {
  json = value.text();
}

}  // namespace dcf::ocpp::v16

template <dcf::ocpp::v16::TextEnum E>
struct std::hash<dcf::ocpp::v16::EnumValue<E>> {
  std::size_t operator()(const dcf::ocpp::v16::EnumValue<E>& value) const noexcept {
    return std::hash<std::string_view>{}(value.text());
  }
};
