#include "ocpp/v16/record.hpp"

#include <cmath>
#include <limits>

#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/utf8.hpp"

namespace dcf::ocpp::v16 {

namespace detail {

namespace {

std::string kind_of(const toolbox::Json& value) {
  return std::string("a JSON ") + value.type_name();
}

}  // namespace

void throw_not_an_object(std::string_view record, const toolbox::Json& value) {
  throw TypeError(std::string(record) + " is built from a JSON object, not " + kind_of(value));
}

void throw_unexpected_field(std::string_view record, std::string_view field) {
  throw TypeError(std::string(record) + " got an unexpected field " + toolbox::py_repr_str(field));
}

void throw_missing_field(std::string_view record, std::string_view field) {
  throw TypeError(std::string(record) + " is missing the required field " +
                  toolbox::py_repr_str(field));
}

void throw_wrong_kind(std::string_view record, std::string_view field, std::string_view expected,
                      const toolbox::Json& value) {
  throw TypeError(std::string(record) + ": field " + toolbox::py_repr_str(field) + " takes " +
                  std::string(expected) + ", not " + kind_of(value));
}

std::int64_t int_from_json(const toolbox::Json& json, const FieldContext& at) {
  if (json.is_number_unsigned() &&
      json.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max())) {
    throw_wrong_kind(at.record, at.field, "an integer of at most 64 bits", json);
  }
  if (json.is_number_float()) {
    // A real with an integral value is that integer; any other real is no integer.
    const double real = json.get<double>();
    if (std::trunc(real) == real && real >= -9.2233720368547758e18 &&
        real < 9.2233720368547758e18) {
      return static_cast<std::int64_t>(real);
    }
  }
  if (!json.is_number_integer()) {
    throw_wrong_kind(at.record, at.field, "an integer", json);
  }
  return json.get<std::int64_t>();
}

double decimal_from_json(const toolbox::Json& json, const FieldContext& at) {
  if (!json.is_number()) {
    throw_wrong_kind(at.record, at.field, "a number", json);
  }
  return json.get<double>();
}

bool bool_from_json(const toolbox::Json& json, const FieldContext& at) {
  if (!json.is_boolean()) {
    throw_wrong_kind(at.record, at.field, "a boolean", json);
  }
  return json.get<bool>();
}

std::string text_from_json(const toolbox::Json& json, const FieldContext& at) {
  if (!json.is_string()) {
    throw_wrong_kind(at.record, at.field, "a text", json);
  }
  return json.get<std::string>();
}

void append_json_repr(std::string& out, const toolbox::Json& value) {
  toolbox::append_py_repr(out, value);
}

void append_text_repr(std::string& out, std::string_view text) {
  toolbox::append_py_repr_str(out, text);
}

void append_decimal_repr(std::string& out, double value) {
  toolbox::append_float(out, value);
}

}  // namespace detail

void check_max_chars(std::string_view field, std::string_view text, int limit) {
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    toolbox::utf8::decode(text, pos);
    ++chars;
  }
  if (chars > static_cast<std::size_t>(limit)) {
    throw ValueError("Field " + std::string(field) + " is longer than " + std::to_string(limit) +
                     " characters");
  }
}

}  // namespace dcf::ocpp::v16
