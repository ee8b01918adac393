#include "config/schema/field.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "config/schema/messages.hpp"
#include "config/schema/schema.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/truthy.hpp"

namespace dcf::config::schema {

namespace {

constexpr std::string_view SPACES = " \t\n\r\f\v";

std::string_view strip(std::string_view text) {
  const auto first = text.find_first_not_of(SPACES);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(SPACES) - first + 1);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Copies the digits of `text` from `pos` on into `out`, allowing single underscores between
// digits; returns the number of digits copied.
std::size_t take_digits(std::string_view text, std::size_t& pos, std::string& out) {
  std::size_t count = 0;
  while (pos < text.size()) {
    if (is_digit(text[pos])) {
      out += text[pos++];
      ++count;
    } else if (text[pos] == '_' && count > 0 && pos + 1 < text.size() && is_digit(text[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return count;
}

// A text that spells a whole number: optional blanks around, an optional sign, decimal digits
// (single underscores allowed between them). Too large for 64 bits: "Number too large.".
std::optional<int64_t> parse_int_text(std::string_view text) {
  text = strip(text);
  std::size_t pos = 0;
  std::string digits;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos++] == '-';
  }
  if (take_digits(text, pos, digits) == 0 || pos != text.size()) {
    return std::nullopt;
  }
  errno = 0;
  const long long magnitude_or_value =
      std::strtoll((negative ? "-" + digits : digits).c_str(), nullptr, 10);
  if (errno == ERANGE) {
    throw ValidationError(std::string(messages::NUMBER_TOO_LARGE));
  }
  return magnitude_or_value;
}

// A text that spells a number: the whole-number form, a decimal fraction, an exponent, or
// inf, infinity and nan in any letter case.
std::optional<double> parse_float_text(std::string_view text) {
  text = strip(text);
  std::size_t pos = 0;
  std::string clean;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    clean += text[pos++];
  }
  std::string rest;
  for (char c : text.substr(pos)) {
    rest += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (rest == "inf" || rest == "infinity") {
    return clean == "-" ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
  }
  if (rest == "nan") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  std::size_t mantissa = take_digits(text, pos, clean);
  if (pos < text.size() && text[pos] == '.') {
    clean += text[pos++];
    mantissa += take_digits(text, pos, clean);
  }
  if (mantissa == 0) {
    return std::nullopt;
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    clean += text[pos++];
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      clean += text[pos++];
    }
    if (take_digits(text, pos, clean) == 0) {
      return std::nullopt;
    }
  }
  if (pos != text.size()) {
    return std::nullopt;
  }
  return std::strtod(clean.c_str(), nullptr);
}

Json to_integer(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return value;
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) {
        break;
      }
      const double whole = std::trunc(d);
      if (std::isinf(d) || whole >= 9223372036854775808.0 || whole < -9223372036854775808.0) {
        throw ValidationError(std::string(messages::NUMBER_TOO_LARGE));
      }
      return static_cast<int64_t>(whole);
    }
    case Json::value_t::string:
      if (auto parsed = parse_int_text(value.get_ref<const std::string&>())) {
        return *parsed;
      }
      break;
    default:
      break;
  }
  throw ValidationError(std::string(messages::INVALID_INTEGER));
}

Json to_float(const Json& value) {
  std::optional<double> number;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    number = parse_float_text(value.get_ref<const std::string&>());
  }
  if (!number) {
    throw ValidationError(std::string(messages::INVALID_NUMBER));
  }
  if (std::isnan(*number) || std::isinf(*number)) {
    throw ValidationError(std::string(messages::SPECIAL_NUMBER));
  }
  return *number;
}

std::optional<bool> boolean_word(const Json& value) {
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  if (value.is_number()) {
    const double d = value.get<double>();
    if (d == 1.0) {
      return true;
    }
    if (d == 0.0) {
      return false;
    }
    return std::nullopt;
  }
  if (!value.is_string()) {
    return std::nullopt;
  }
  static constexpr std::string_view TRUTHY[] = {"t",  "T", "true", "True", "TRUE", "on",  "On",
                                                "ON", "y", "Y",    "yes",  "Yes",  "YES", "1"};
  static constexpr std::string_view FALSY[] = {"f",   "F", "false", "False", "FALSE", "off", "Off",
                                               "OFF", "n", "N",     "no",    "No",    "NO",  "0"};
  const auto& text = value.get_ref<const std::string&>();
  for (auto word : TRUTHY) {
    if (text == word) {
      return true;
    }
  }
  for (auto word : FALSY) {
    if (text == word) {
      return false;
    }
  }
  return std::nullopt;
}

}  // namespace

Field::Field(std::string name, Kind kind) : _name(std::move(name)), _kind(kind) {}

Field Field::required() && {
  if (has_load_default()) {
    throw dcf::ValueError("'load_default' must not be set for required fields.");
  }
  _required = true;
  return std::move(*this);
}

Field Field::allow_none(bool allow) && {
  _allow_none = allow;
  return std::move(*this);
}

Field Field::load_default(Json value) && {
  if (_required) {
    throw dcf::ValueError("'load_default' must not be set for required fields.");
  }
  _load_default = std::move(value);
  return std::move(*this);
}

Field Field::load_default_factory(Factory factory) && {
  if (_required) {
    throw dcf::ValueError("'load_default' must not be set for required fields.");
  }
  _default_factory = std::move(factory);
  return std::move(*this);
}

Field Field::validate(Validator rule) && {
  _validators.push_back(std::move(rule));
  return std::move(*this);
}

Field Field::deserializer(Deserializer custom) && {
  _deserializer = std::move(custom);
  return std::move(*this);
}

Field Field::serializer(Serializer custom) && {
  _serializer = std::move(custom);
  return std::move(*this);
}

bool Field::allows_none() const {
  if (_allow_none) {
    return *_allow_none;
  }
  return _load_default && _load_default->is_null();
}

const Schema* Field::nested_schema() const {
  if (_kind == Kind::Nested) {
    return _nested;
  }
  if (_kind == Kind::List && _element) {
    return _element->nested_schema();
  }
  return nullptr;
}

std::optional<Json> Field::deserialize(const Json* value, const Context& ctx) const {
  if (_deserializer) {
    return _deserializer(*this, value, ctx);
  }
  return deserialize_default(value, ctx);
}

std::optional<Json> Field::deserialize_default(const Json* value, const Context& ctx) const {
  if (value == nullptr) {
    if (_required) {
      throw ValidationError(std::string(messages::REQUIRED));
    }
    if (_default_factory) {
      return _default_factory();
    }
    return _load_default;
  }
  if (value->is_null()) {
    if (!allows_none()) {
      throw ValidationError(std::string(messages::NULL_VALUE));
    }
    return Json();
  }
  return convert_and_validate(*value, ctx);
}

Json Field::convert_and_validate(const Json& value, const Context& ctx) const {
  Json out = convert(value, ctx);
  if (_validators.empty()) {
    return out;
  }
  Json errors = Json::array();
  for (const auto& rule : _validators) {
    try {
      rule(out, ctx);
    } catch (const ValidationError& e) {
      for (const auto& m : e.messages()) {
        errors.push_back(m);
      }
    }
  }
  if (!errors.empty()) {
    throw ValidationError(errors);
  }
  return out;
}

Json Field::convert(const Json& value, const Context& ctx) const {
  switch (_kind) {
    case Kind::Integer:
      if (value.is_boolean()) {
        throw ValidationError(std::string(messages::INVALID_INTEGER));
      }
      return to_integer(value);
    case Kind::Float:
      if (value.is_boolean()) {
        throw ValidationError(std::string(messages::INVALID_NUMBER));
      }
      return to_float(value);
    case Kind::Boolean:
      if (auto b = boolean_word(value)) {
        return *b;
      }
      throw ValidationError(std::string(messages::INVALID_BOOLEAN));
    case Kind::String:
      if (!value.is_string()) {
        throw ValidationError(std::string(messages::INVALID_STRING));
      }
      return value;
    case Kind::Nested:
      return _nested->load(value, ctx);
    case Kind::List: {
      if (!value.is_array()) {
        throw ValidationError(std::string(messages::INVALID_LIST));
      }
      // Entries of a list of records are loaded straight through the record's schema; a null
      // entry is refused as every null is, unless the element admits null.
      const bool records = _element->_kind == Kind::Nested && !_element->_deserializer;
      Json out = Json::array();
      Json errors = Json::object();
      std::size_t index = 0;
      for (const auto& entry : value) {
        try {
          if (records && entry.is_null()) {
            if (!_element->allows_none()) {
              throw ValidationError(std::string(messages::NULL_VALUE));
            }
            out.push_back(entry);
          } else if (records) {
            out.push_back(_element->_nested->load(entry, ctx));
          } else if (auto loaded = _element->deserialize(&entry, ctx)) {
            out.push_back(std::move(*loaded));
          }
        } catch (const ValidationError& e) {
          errors[std::to_string(index)] = e.messages();
        }
        ++index;
      }
      if (!errors.empty()) {
        throw ValidationError(errors);
      }
      return out;
    }
    case Kind::Raw:
      return value;
  }
  return value;
}

Json Field::serialize(const Json& value, const Context& ctx) const {
  if (_serializer) {
    return _serializer(*this, value, ctx);
  }
  return serialize_default(value, ctx);
}

Json Field::serialize_default(const Json& value, const Context& ctx) const {
  if (value.is_null()) {
    return value;
  }
  switch (_kind) {
    case Kind::Integer:
      if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
      }
      try {
        return to_integer(value);
      } catch (const ValidationError&) {
        throw dcf::ValueError("Cannot dump " + toolbox::py_repr(value) + " as an integer");
      }
    case Kind::Float:
      if (value.is_boolean()) {
        return value.get<bool>() ? 1.0 : 0.0;
      }
      if (value.is_number()) {
        return value.get<double>();
      }
      if (value.is_string()) {
        if (auto parsed = parse_float_text(value.get_ref<const std::string&>())) {
          return *parsed;
        }
      }
      throw dcf::ValueError("Cannot dump " + toolbox::py_repr(value) + " as a number");
    case Kind::Boolean:
      if (auto b = boolean_word(value)) {
        return *b;
      }
      return toolbox::truthy(value);
    case Kind::String:
      return value.is_string() ? value : Json(toolbox::py_str(value));
    case Kind::Nested:
      return _nested->dump(value, ctx);
    case Kind::List: {
      if (!value.is_array()) {
        throw dcf::TypeError("Cannot dump " + toolbox::py_repr(value) + " as a list");
      }
      Json out = Json::array();
      for (const auto& entry : value) {
        out.push_back(_element->serialize(entry, ctx));
      }
      return out;
    }
    case Kind::Raw:
      return value;
  }
  return value;
}

Field integer(std::string name) {
  return Field(std::move(name), Kind::Integer);
}
Field floating(std::string name) {
  return Field(std::move(name), Kind::Float);
}
Field boolean(std::string name) {
  return Field(std::move(name), Kind::Boolean);
}
Field string(std::string name) {
  return Field(std::move(name), Kind::String);
}
Field raw(std::string name) {
  return Field(std::move(name), Kind::Raw);
}

Field nested(std::string name, const Schema& schema) {
  Field f(std::move(name), Kind::Nested);
  f._nested = &schema;
  return f;
}

Field list(std::string name, Field element) {
  Field f(std::move(name), Kind::List);
  f._element = std::make_shared<const Field>(std::move(element));
  return f;
}

}  // namespace dcf::config::schema
