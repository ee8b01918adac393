#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ocpp/json_equality.hpp"
#include "ocpp/v16/enum_value.hpp"
#include "toolbox/json.hpp"

// The mechanism that every record of the OCPP 1.6 vocabulary (composite records and payload
// records) shares: their fields are described once, in RecordInfo<R>::FIELDS, and the field
// dictionary, the construction from it, the text form and equality are written here for all.
//
// Field types: std::int64_t, double, bool, std::string, toolbox::Json (a JSON object, a list,
// any JSON value), EnumValue<E>, Nested<R> (a composite record), std::vector<Nested<R>>, and
// std::optional of any of them for a field that may be absent.
namespace dcf::ocpp::v16 {

// A field of the by-name construction that has no default: leaving it out of a designated
// initializer does not compile, since there is nothing to build it from.
template <class T>
class Required {
 public:
  Required(T value) : _value(std::move(value)) {}
  template <class U>
  requires(std::constructible_from<T, U&&> && !std::same_as<std::remove_cvref_t<U>, T> &&
           !std::same_as<std::remove_cvref_t<U>, Required>) Required(U&& value)
      : _value(std::forward<U>(value)) {}

  T take() && { return std::move(_value); }

 private:
  T _value;
};

// A record-typed field of a composite record: the record, or, when the record holding it was
// built from a received object, that object as it came.
template <class R>
class Nested {
 public:
  Nested(R record) : _value(std::move(record)) {}
  Nested(toolbox::Json received) : _value(std::move(received)) {}

  // The record, or nullptr when the field holds a received object.
  const R* record() const { return std::get_if<R>(&_value); }
  R* record() { return std::get_if<R>(&_value); }
  // The received object, or nullptr when the field holds a record.
  const toolbox::Json* received() const { return std::get_if<toolbox::Json>(&_value); }

 private:
  std::variant<R, toolbox::Json> _value;
};

enum class Presence {
  required,    // no default
  optional,    // absent unless given
  given,       // no default, but absent may be given
  empty_list,  // a fresh empty list unless given
};

template <class R, class T>
struct Field {
  using Type = T;
  std::string_view name;
  T R::*member;
  Presence presence;
};

// Specialised for each record with NAME and FIELDS (a tuple of Field in declaration order).
template <class R>
struct RecordInfo;

template <class R>
concept VocabularyRecord = requires {
  { RecordInfo<R>::NAME } -> std::convertible_to<std::string_view>;
  RecordInfo<R>::FIELDS;
};

namespace detail {

[[noreturn]] void throw_not_an_object(std::string_view record, const toolbox::Json& value);
[[noreturn]] void throw_unexpected_field(std::string_view record, std::string_view field);
[[noreturn]] void throw_missing_field(std::string_view record, std::string_view field);
[[noreturn]] void throw_wrong_kind(std::string_view record, std::string_view field,
                                   std::string_view expected, const toolbox::Json& value);

// Where a value is read, for the text of a failure.
struct FieldContext {
  std::string_view record;
  std::string_view field;
};

std::int64_t int_from_json(const toolbox::Json& json, const FieldContext& at);
double decimal_from_json(const toolbox::Json& json, const FieldContext& at);
bool bool_from_json(const toolbox::Json& json, const FieldContext& at);
std::string text_from_json(const toolbox::Json& json, const FieldContext& at);

void append_json_repr(std::string& out, const toolbox::Json& value);
void append_text_repr(std::string& out, std::string_view text);
void append_decimal_repr(std::string& out, double value);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsNested : std::false_type {};
template <class R>
struct IsNested<Nested<R>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsEnumValue : std::false_type {};
template <class E>
struct IsEnumValue<EnumValue<E>> : std::true_type {};

// --- the field dictionary ------------------------------------------------------------------

template <class T>
toolbox::Json field_to_json(const T& value);

template <VocabularyRecord R>
toolbox::Json record_to_json(const R& record) {
  toolbox::Json dict = toolbox::Json::object();
  std::apply(
      [&](const auto&... field) {
        ((dict[std::string(field.name)] = field_to_json(record.*(field.member))), ...);
      },
      RecordInfo<R>::FIELDS);
  return dict;
}

template <class T>
toolbox::Json field_to_json(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return value ? field_to_json(*value) : toolbox::Json(nullptr);
  } else if constexpr (IsNested<T>::value) {
    if (const auto* record = value.record()) {
      return record_to_json(*record);
    }
    return *value.received();
  } else if constexpr (IsVector<T>::value) {
    toolbox::Json list = toolbox::Json::array();
    for (const auto& element : value) {
      list.push_back(field_to_json(element));
    }
    return list;
  } else if constexpr (IsEnumValue<T>::value) {
    return toolbox::Json(value.text());
  } else {
    return toolbox::Json(value);
  }
}

// --- construction from a field dictionary ----------------------------------------------------

template <class T>
T field_from_json(const toolbox::Json& json, const FieldContext& at) {
  if constexpr (IsOptional<T>::value) {
    if (json.is_null()) {
      return std::nullopt;
    }
    return field_from_json<typename T::value_type>(json, at);
  } else if constexpr (IsNested<T>::value) {
    return T(json);  // a received object is kept as it came
  } else if constexpr (IsVector<T>::value) {
    if (!json.is_array()) {
      throw_wrong_kind(at.record, at.field, "a list", json);
    }
    T list;
    for (const auto& element : json) {
      list.push_back(field_from_json<typename T::value_type>(element, at));
    }
    return list;
  } else if constexpr (IsEnumValue<T>::value) {
    return T(text_from_json(json, at));
  } else if constexpr (std::same_as<T, std::int64_t>) {
    return int_from_json(json, at);
  } else if constexpr (std::same_as<T, double>) {
    return decimal_from_json(json, at);
  } else if constexpr (std::same_as<T, bool>) {
    return bool_from_json(json, at);
  } else if constexpr (std::same_as<T, std::string>) {
    return text_from_json(json, at);
  } else {
    static_assert(std::same_as<T, toolbox::Json>, "a field type the records do not know");
    return json;
  }
}

template <class F>
typename F::Type read_field(const toolbox::Json& dict, const F& field, std::string_view record) {
  using T = typename F::Type;
  const auto it = dict.find(field.name);
  if (it != dict.end()) {
    return field_from_json<T>(*it, FieldContext{record, field.name});
  }
  if constexpr (IsOptional<T>::value) {
    if (field.presence == Presence::optional) {
      return T{};
    }
  } else if constexpr (std::same_as<T, toolbox::Json>) {
    if (field.presence == Presence::empty_list) {
      return toolbox::Json::array();
    }
  }
  throw_missing_field(record, field.name);
}

// A record built by field name from the entries of `dict`, values taken as they are. An entry
// that names no field, then a field without default that has no entry, fails with
// dcf::TypeError naming the record and the field.
template <VocabularyRecord R>
R record_from_json(const toolbox::Json& dict) {
  constexpr std::string_view NAME = RecordInfo<R>::NAME;
  if (!dict.is_object()) {
    throw_not_an_object(NAME, dict);
  }
  for (const auto& [key, value] : dict.items()) {
    const bool known = std::apply(
        [&](const auto&... field) { return ((field.name == key) || ...); }, RecordInfo<R>::FIELDS);
    if (!known) {
      throw_unexpected_field(NAME, key);
    }
  }
  // Braces read the fields in declaration order, so the first missing field is the one reported.
  return std::apply([&](const auto&... field) { return R{read_field(dict, field, NAME)...}; },
                    RecordInfo<R>::FIELDS);
}

// --- text form ----------------------------------------------------------------------------

template <class T>
void append_field_repr(std::string& out, const T& value);

template <VocabularyRecord R>
std::string record_repr(const R& record) {
  std::string out(RecordInfo<R>::NAME);
  out += '(';
  const auto append = [&](const auto& field) {
    if (out.back() != '(') {
      out += ", ";
    }
    out += field.name;
    out += '=';
    append_field_repr(out, record.*(field.member));
  };
  std::apply([&](const auto&... field) { (append(field), ...); }, RecordInfo<R>::FIELDS);
  out += ')';
  return out;
}

template <class T>
void append_field_repr(std::string& out, const T& value) {
  if constexpr (IsOptional<T>::value) {
    if (value) {
      append_field_repr(out, *value);
    } else {
      out += "None";
    }
  } else if constexpr (IsNested<T>::value) {
    if (const auto* record = value.record()) {
      out += record_repr(*record);
    } else {
      append_json_repr(out, *value.received());
    }
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      out += i == 0 ? "" : ", ";
      append_field_repr(out, value[i]);
    }
    out += ']';
  } else if constexpr (IsEnumValue<T>::value) {
    out += value.repr();
  } else if constexpr (std::same_as<T, bool>) {
    out += value ? "True" : "False";
  } else if constexpr (std::same_as<T, std::int64_t>) {
    out += std::to_string(value);
  } else if constexpr (std::same_as<T, double>) {
    append_decimal_repr(out, value);
  } else if constexpr (std::same_as<T, std::string>) {
    append_text_repr(out, value);
  } else {
    append_json_repr(out, value);
  }
}

// --- equality -----------------------------------------------------------------------------

template <class T>
bool field_equal(const T& a, const T& b);

template <VocabularyRecord R>
bool record_equal(const R& a, const R& b) {
  return std::apply(
      [&](const auto&... field) {
        return (field_equal(a.*(field.member), b.*(field.member)) && ...);
      },
      RecordInfo<R>::FIELDS);
}

// Fields are equal when their values are; JSON values compare as values (member order aside),
// and a record never equals a received object.
template <class T>
bool field_equal(const T& a, const T& b) {
  if constexpr (IsOptional<T>::value) {
    return a.has_value() == b.has_value() && (!a || field_equal(*a, *b));
  } else if constexpr (IsNested<T>::value) {
    if (a.record() != nullptr && b.record() != nullptr) {
      return record_equal(*a.record(), *b.record());
    }
    return a.received() != nullptr && b.received() != nullptr &&
           json_equal(*a.received(), *b.received());
  } else if constexpr (IsVector<T>::value) {
    if (a.size() != b.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!field_equal(a[i], b[i])) {
        return false;
      }
    }
    return true;
  } else if constexpr (std::same_as<T, toolbox::Json>) {
    return json_equal(a, b);
  } else {
    return a == b;
  }
}

}  // namespace detail

// A text that a record refuses when it has more than `limit` characters (code points):
// dcf::ValueError "Field <field> is longer than <limit> characters".
void check_max_chars(std::string_view field, std::string_view text, int limit);

// JSON form of a nested field: the record's field dictionary, or the received object.
template <class R>
void to_json(toolbox::Json& json, const Nested<R>& value) {
  json = detail::field_to_json(value);
}

}  // namespace dcf::ocpp::v16
