#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The values that cross D-Bus, each with its explicit type signature, so that an empty array
// still knows its element type and a byte, a 16-bit and a 32-bit number stay apart.
namespace dcf::bluetooth::dbus {

using Bytes = std::vector<std::uint8_t>;

class Value {
 public:
  // A boolean false ('b'); values are made through the factories below.
  Value() : _signature("b"), _data(false) {}

  static Value boolean(bool v) { return Value("b", v); }
  static Value byte(std::uint8_t v) { return Value("y", v); }
  static Value int16(std::int16_t v) { return Value("n", v); }
  static Value uint16(std::uint16_t v) { return Value("q", v); }
  static Value int32(std::int32_t v) { return Value("i", v); }
  static Value uint32(std::uint32_t v) { return Value("u", v); }
  static Value int64(std::int64_t v) { return Value("x", v); }
  static Value uint64(std::uint64_t v) { return Value("t", v); }
  static Value dbl(double v) { return Value("d", v); }
  static Value string(std::string v) { return Value("s", std::move(v)); }
  // Throw dcf::ValueError for a text that is no valid object path or signature.
  static Value object_path(std::string v);
  static Value signature(std::string v);
  // 'ay'.
  static Value bytes(Bytes v) { return Value("ay", std::move(v)); }
  // An array of `element_signature`; every element must have that signature (dcf::TypeError).
  static Value array(std::string_view element_signature, std::vector<Value> elements);
  static Value strings(const std::vector<std::string>& texts);       // 'as'
  static Value object_paths(const std::vector<std::string>& paths);  // 'ao'
  // 'a{KV}': entries in the given order; keys of the basic type `key_signature`.
  static Value dict(std::string_view key_signature, std::string_view value_signature,
                    std::vector<std::pair<Value, Value>> entries);
  // 'v' holding `content`.
  static Value variant(Value content);
  // '(...)' of the fields in order.
  static Value structure(std::vector<Value> fields);

  // The complete type, such as "s", "ay" or "a{sv}".
  const std::string& signature() const { return _signature; }
  char type() const { return _signature[0]; }
  bool is_dict() const {
    return _signature.size() > 1 && _signature[0] == 'a' && _signature[1] == '{';
  }

  // Accessors; each throws dcf::TypeError naming both signatures when the type differs.
  bool as_bool() const;
  std::uint8_t as_byte() const;
  std::int16_t as_int16() const;
  std::uint16_t as_uint16() const;
  std::int32_t as_int32() const;
  std::uint32_t as_uint32() const;
  std::int64_t as_int64() const;
  std::uint64_t as_uint64() const;
  double as_double() const;
  // The text of a string, object path or signature.
  const std::string& as_string() const;
  const Bytes& as_bytes() const;
  // The elements of an array (not 'ay'), the fields of a structure, the entries of a dictionary
  // (each a two-field entry: key, value).
  const std::vector<Value>& elements() const;
  // The value inside a variant.
  const Value& content() const;
  // The texts of an 'as' or 'ao' array.
  std::vector<std::string> as_strings() const;
  // Key and value of a dictionary entry.
  const Value& key() const;
  const Value& value() const;

  // Same signature and same content.
  friend bool operator==(const Value& a, const Value& b) {
    return a._signature == b._signature && a._data == b._data;
  }

 private:
  using Data =
      std::variant<bool, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                   std::int64_t, std::uint64_t, double, std::string, Bytes, std::vector<Value>>;
  Value(std::string signature, Data data)
      : _signature(std::move(signature)), _data(std::move(data)) {}
  [[noreturn]] void wrong_type(std::string_view wanted) const;
  template <typename T>
  const T& get(std::string_view wanted, char type) const;

  std::string _signature;
  Data _data;
};

using Values = std::vector<Value>;

// A property map ('a{sv}') in its order: each name with the value inside its variant.
using PropertyMap = std::vector<std::pair<std::string, Value>>;
// Interface name to property map ('a{sa{sv}}'), in order.
using InterfaceMap = std::vector<std::pair<std::string, PropertyMap>>;

Value to_value(const PropertyMap& properties);
Value to_value(const InterfaceMap& interfaces);
// From an 'a{sv}' value; dcf::TypeError for another type.
PropertyMap to_property_map(const Value& value);
// The value of `name`, or nullptr.
const Value* find(const PropertyMap& properties, std::string_view name);
const PropertyMap* find(const InterfaceMap& interfaces, std::string_view name);

// Printed forms for log lines and traces: texts and paths quoted ('abc'), True and False,
// numbers in decimal, 'ay' as b'...', arrays as [a, b], dictionaries as {k: v}, structures as
// (a, b); a variant shows its content.
std::string repr(const Value& value);
std::string repr(const PropertyMap& properties);
std::string repr(const InterfaceMap& interfaces);
// Several values joined by ", ".
std::string repr(const Values& values);

// Whether `path` is a valid object path: "/" or "/" followed by elements of [A-Za-z0-9_],
// separated by single "/", without a trailing "/".
bool is_object_path(std::string_view path);

}  // namespace dcf::bluetooth::dbus
