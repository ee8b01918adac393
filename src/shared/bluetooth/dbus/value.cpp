#include "bluetooth/dbus/value.hpp"

#include "bluetooth/dbus/signature.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::bluetooth::dbus {

bool is_object_path(std::string_view path) {
  if (path.empty() || path[0] != '/') {
    return false;
  }
  if (path.size() == 1) {
    return true;
  }
  if (path.back() == '/') {
    return false;
  }
  char previous = '/';
  for (std::size_t i = 1; i < path.size(); ++i) {
    const char c = path[i];
    const bool element_char =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (c == '/' ? previous == '/' : !element_char) {
      return false;
    }
    previous = c;
  }
  return true;
}

Value Value::object_path(std::string v) {
  if (!is_object_path(v)) {
    throw dcf::ValueError("invalid D-Bus object path '" + v + "'");
  }
  return Value("o", std::move(v));
}

Value Value::signature(std::string v) {
  split_signature(v);  // throws for an invalid one
  return Value("g", std::move(v));
}

Value Value::array(std::string_view element_signature, std::vector<Value> elements) {
  if (!is_single_type(element_signature)) {
    throw dcf::ValueError("invalid D-Bus array element signature '" +
                          std::string(element_signature) + "'");
  }
  for (const auto& e : elements) {
    if (e.signature() != element_signature) {
      throw dcf::TypeError("array of '" + std::string(element_signature) + "' given an element '" +
                           e.signature() + "'");
    }
  }
  std::string signature = "a" + std::string(element_signature);
  if (signature == "ay") {
    Bytes bytes;
    bytes.reserve(elements.size());
    for (const auto& e : elements) {
      bytes.push_back(e.as_byte());
    }
    return Value(std::move(signature), std::move(bytes));
  }
  return Value(std::move(signature), std::move(elements));
}

Value Value::strings(const std::vector<std::string>& texts) {
  std::vector<Value> elements;
  elements.reserve(texts.size());
  for (const auto& t : texts) {
    elements.push_back(string(t));
  }
  return Value("as", std::move(elements));
}

Value Value::object_paths(const std::vector<std::string>& paths) {
  std::vector<Value> elements;
  elements.reserve(paths.size());
  for (const auto& p : paths) {
    elements.push_back(object_path(p));
  }
  return Value("ao", std::move(elements));
}

Value Value::dict(std::string_view key_signature, std::string_view value_signature,
                  std::vector<std::pair<Value, Value>> entries) {
  const std::string entry_signature =
      "{" + std::string(key_signature) + std::string(value_signature) + "}";
  if (!is_single_type("a" + entry_signature)) {
    throw dcf::ValueError("invalid D-Bus dictionary signature 'a" + entry_signature + "'");
  }
  std::vector<Value> elements;
  elements.reserve(entries.size());
  for (auto& [k, v] : entries) {
    if (k.signature() != key_signature || v.signature() != value_signature) {
      throw dcf::TypeError("dictionary 'a" + entry_signature + "' given an entry of '" +
                           k.signature() + "' and '" + v.signature() + "'");
    }
    std::vector<Value> pair;
    pair.reserve(2);
    pair.push_back(std::move(k));
    pair.push_back(std::move(v));
    elements.push_back(Value(entry_signature, std::move(pair)));
  }
  return Value("a" + entry_signature, std::move(elements));
}

Value Value::variant(Value content) {
  std::vector<Value> inner;
  inner.push_back(std::move(content));
  return Value("v", std::move(inner));
}

Value Value::structure(std::vector<Value> fields) {
  if (fields.empty()) {
    throw dcf::ValueError("a D-Bus structure needs at least one field");
  }
  std::string signature = "(";
  for (const auto& f : fields) {
    signature += f.signature();
  }
  signature += ")";
  return Value(std::move(signature), std::move(fields));
}

void Value::wrong_type(std::string_view wanted) const {
  throw dcf::TypeError("D-Bus value of type '" + _signature + "' where '" + std::string(wanted) +
                       "' was expected");
}

template <typename T>
const T& Value::get(std::string_view wanted, char type) const {
  if (_signature.size() != 1 || _signature[0] != type) {
    wrong_type(wanted);
  }
  return std::get<T>(_data);
}

bool Value::as_bool() const {
  return get<bool>("b", 'b');
}
std::uint8_t Value::as_byte() const {
  return get<std::uint8_t>("y", 'y');
}
std::int16_t Value::as_int16() const {
  return get<std::int16_t>("n", 'n');
}
std::uint16_t Value::as_uint16() const {
  return get<std::uint16_t>("q", 'q');
}
std::int32_t Value::as_int32() const {
  return get<std::int32_t>("i", 'i');
}
std::uint32_t Value::as_uint32() const {
  return get<std::uint32_t>("u", 'u');
}
std::int64_t Value::as_int64() const {
  return get<std::int64_t>("x", 'x');
}
std::uint64_t Value::as_uint64() const {
  return get<std::uint64_t>("t", 't');
}
double Value::as_double() const {
  return get<double>("d", 'd');
}

const std::string& Value::as_string() const {
  if (_signature != "s" && _signature != "o" && _signature != "g") {
    wrong_type("s");
  }
  return std::get<std::string>(_data);
}

const Bytes& Value::as_bytes() const {
  if (_signature != "ay") {
    wrong_type("ay");
  }
  return std::get<Bytes>(_data);
}

const std::vector<Value>& Value::elements() const {
  const auto* elements = std::get_if<std::vector<Value>>(&_data);
  if (elements == nullptr || type() == 'v') {
    wrong_type("a...");
  }
  return *elements;
}

const Value& Value::content() const {
  if (type() != 'v') {
    wrong_type("v");
  }
  return std::get<std::vector<Value>>(_data).front();
}

std::vector<std::string> Value::as_strings() const {
  if (_signature != "as" && _signature != "ao") {
    wrong_type("as");
  }
  std::vector<std::string> texts;
  for (const auto& e : std::get<std::vector<Value>>(_data)) {
    texts.push_back(e.as_string());
  }
  return texts;
}

const Value& Value::key() const {
  if (type() != '{') {
    wrong_type("{..}");
  }
  return std::get<std::vector<Value>>(_data)[0];
}

const Value& Value::value() const {
  if (type() != '{') {
    wrong_type("{..}");
  }
  return std::get<std::vector<Value>>(_data)[1];
}

Value to_value(const PropertyMap& properties) {
  std::vector<std::pair<Value, Value>> entries;
  entries.reserve(properties.size());
  for (const auto& [name, v] : properties) {
    entries.emplace_back(Value::string(name), Value::variant(v));
  }
  return Value::dict("s", "v", std::move(entries));
}

Value to_value(const InterfaceMap& interfaces) {
  std::vector<std::pair<Value, Value>> entries;
  entries.reserve(interfaces.size());
  for (const auto& [name, properties] : interfaces) {
    entries.emplace_back(Value::string(name), to_value(properties));
  }
  return Value::dict("s", "a{sv}", std::move(entries));
}

PropertyMap to_property_map(const Value& value) {
  if (value.signature() != "a{sv}") {
    throw dcf::TypeError("D-Bus value of type '" + value.signature() +
                         "' where 'a{sv}' was expected");
  }
  PropertyMap properties;
  properties.reserve(value.elements().size());
  for (const auto& entry : value.elements()) {
    properties.emplace_back(entry.key().as_string(), entry.value().content());
  }
  return properties;
}

const Value* find(const PropertyMap& properties, std::string_view name) {
  for (const auto& [n, v] : properties) {
    if (n == name) {
      return &v;
    }
  }
  return nullptr;
}

const PropertyMap* find(const InterfaceMap& interfaces, std::string_view name) {
  for (const auto& [n, properties] : interfaces) {
    if (n == name) {
      return &properties;
    }
  }
  return nullptr;
}

namespace {

void append_repr(std::string& out, const Value& v);

void append_joined(std::string& out, const std::vector<Value>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    append_repr(out, values[i]);
  }
}

void append_repr(std::string& out, const Value& v) {
  switch (v.type()) {
    case 'b':
      out += v.as_bool() ? "True" : "False";
      return;
    case 'y':
      out += std::to_string(v.as_byte());
      return;
    case 'n':
      out += std::to_string(v.as_int16());
      return;
    case 'q':
      out += std::to_string(v.as_uint16());
      return;
    case 'i':
      out += std::to_string(v.as_int32());
      return;
    case 'u':
      out += std::to_string(v.as_uint32());
      return;
    case 'x':
      out += std::to_string(v.as_int64());
      return;
    case 't':
      out += std::to_string(v.as_uint64());
      return;
    case 'd':
      toolbox::append_float(out, v.as_double());
      return;
    case 's':
    case 'o':
    case 'g':
      toolbox::append_py_repr_str(out, v.as_string());
      return;
    case 'v':
      append_repr(out, v.content());
      return;
    case '(':
      out += "(";
      append_joined(out, v.elements());
      out += ")";
      return;
    case 'a':
      break;
    default:
      out += "?";
      return;
  }
  if (v.signature() == "ay") {
    toolbox::append_py_repr_bytes(out, v.as_bytes());
    return;
  }
  if (v.is_dict()) {
    out += "{";
    const auto& entries = v.elements();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) {
        out += ", ";
      }
      append_repr(out, entries[i].key());
      out += ": ";
      append_repr(out, entries[i].value());
    }
    out += "}";
    return;
  }
  out += "[";
  append_joined(out, v.elements());
  out += "]";
}

void append_repr(std::string& out, const PropertyMap& properties) {
  out += "{";
  for (std::size_t i = 0; i < properties.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    toolbox::append_py_repr_str(out, properties[i].first);
    out += ": ";
    append_repr(out, properties[i].second);
  }
  out += "}";
}

}  // namespace

std::string repr(const Value& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

std::string repr(const PropertyMap& properties) {
  std::string out;
  append_repr(out, properties);
  return out;
}

std::string repr(const InterfaceMap& interfaces) {
  std::string out = "{";
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    toolbox::append_py_repr_str(out, interfaces[i].first);
    out += ": ";
    append_repr(out, interfaces[i].second);
  }
  out += "}";
  return out;
}

std::string repr(const Values& values) {
  std::string out;
  append_joined(out, values);
  return out;
}

}  // namespace dcf::bluetooth::dbus
