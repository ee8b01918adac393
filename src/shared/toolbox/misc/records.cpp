/*
 * Builds typed records out of loosely typed data, guided by type descriptions made at run time.
 * Conversion starts at deserialize_dataclass: the field types of the record type are resolved,
 * each field present in the data is converted by its kind, recursively for nested records, lists
 * and unions, and construct fills in defaults or rejects what is missing. In the converting
 * functions nullopt means that the value stays as it is, not that something failed; failures are
 * exceptions. Type descriptions and records refer to their RecordType by pointer, so record types
 * must outlive both.
 */
#include "toolbox/misc/records.hpp"

#include <algorithm>

#include "toolbox/errors.hpp"

namespace dcf::toolbox {
namespace {

[[noreturn]] void not_testable(const TypeSpec& type) {
  throw TypeError("'" + type.name() + "' cannot be used with instance checks");
}

// Whether `value` is an instance of `type`. Throws dcf::TypeError for a type that cannot be
// tested (one with type arguments, or a name that was never resolved).
bool is_instance(const Value& value, const TypeSpec& type) {
  switch (type.kind()) {
    case TypeSpec::Kind::Record:
      return value.record() != nullptr && value.record()->is_instance_of(*type.record_type());
    case TypeSpec::Kind::None:
      return value.json() != nullptr && value.json()->is_null();
    case TypeSpec::Kind::Other:
      // Types made by map_of and literal carry no test and end in the TypeError. Inside a union
      // try_union_types catches it and goes on to the next alternative.
      if (type.instance_test()) {
        return type.instance_test()(value);
      }
      not_testable(type);
    case TypeSpec::Kind::List:
    case TypeSpec::Kind::Union:
    case TypeSpec::Kind::Name:
      break;
  }
  not_testable(type);
}

TypeSpec resolve(const TypeSpec& type, const TypeScope* scope, int depth = 0);

// Thrown when a declared name has no definition in reach.
struct UnresolvedName {};

// Goes into lists and unions only. The arguments of a map_of type stay unresolved, its kind being
// Other, and a record type's fields are resolved later, when convert_record reaches that record,
// so a record type may contain itself.
TypeSpec resolve_args(const TypeSpec& type, const TypeScope* scope, int depth) {
  switch (type.kind()) {
    case TypeSpec::Kind::List:
      return TypeSpec::list_of(resolve(type.args()[0], scope, depth + 1));
    case TypeSpec::Kind::Union: {
      std::vector<TypeSpec> alternatives;
      for (const auto& alternative : type.args()) {
        alternatives.push_back(resolve(alternative, scope, depth + 1));
      }
      // union_of flattens again, which matters here: a name inside the union may have resolved to
      // a union of its own.
      return TypeSpec::union_of(std::move(alternatives));
    }
    default:
      return type;
  }
}

TypeSpec resolve(const TypeSpec& type, const TypeScope* scope, int depth) {
  // Depth grows with each name followed and each level of nesting. A name defined through itself
  // would otherwise recurse until the stack runs out. The ValueError is not an UnresolvedName, so
  // get_field_types lets it pass.
  if (depth > 64) {
    throw ValueError("type names refer to each other without end");
  }
  if (type.kind() != TypeSpec::Kind::Name) {
    return resolve_args(type, scope, depth);
  }
  // Without a scope, a name counts as undefined, just as when the scope lacks it.
  const TypeSpec* found = scope != nullptr ? scope->find(type.name()) : nullptr;
  if (found == nullptr) {
    throw UnresolvedName{};
  }
  return resolve(*found, scope, depth + 1);
}

std::optional<Value> convert_field(const Value& value, const TypeSpec& type);

// A new record from a map; nullopt (unchanged) for anything else.
std::optional<Value> convert_record(const RecordType& cls, const Value& data) {
  if (!data.is_map()) {
    return std::nullopt;
  }
  Record::Fields named;
  // Walks the declared fields, not the data, so keys of the data that no field declares are
  // dropped silently and construct gets no unknown name from here. A field absent from the data is
  // left out, for construct to default or report. A null in the data counts as present and does
  // not bring in the default.
  for (auto& [name, type] : get_field_types(cls)) {
    if (auto entry = data.find(name)) {
      auto converted = convert_field(*entry, type);
      named.emplace_back(name, converted ? std::move(*converted) : std::move(*entry));
    }
  }
  return Value(cls.construct(std::move(named)));
}

std::optional<Value> convert_list(const Value& value, const TypeSpec& type) {
  if (!value.is_list()) {
    return std::nullopt;
  }
  const TypeSpec& element_type = type.args()[0];
  // Elements are converted only when the element type is itself a record type; a list of lists or
  // of unions stays as it is. Elements that are no map are kept: [{"x": 1}, 5] becomes a record
  // followed by 5.
  if (element_type.kind() != TypeSpec::Kind::Record) {
    return std::nullopt;
  }
  Value::List out;
  for (auto& element : value.elements()) {
    auto converted = convert_record(*element_type.record_type(), element);
    out.push_back(converted ? std::move(*converted) : std::move(element));
  }
  return Value(std::move(out));
}

// The errors by which an alternative shows that it does not fit, such as the TypeError of
// construct for a missing field. Other exceptions end the whole conversion.
bool is_caught_kind(const std::exception& e) {
  return dynamic_cast<const TypeError*>(&e) != nullptr ||
         dynamic_cast<const ValueError*>(&e) != nullptr ||
         dynamic_cast<const KeyError*>(&e) != nullptr ||
         dynamic_cast<const AttributeError*>(&e) != nullptr;
}

// The first alternative that converts the value, or accepts it as an instance, wins.
std::optional<Value> try_union_types(const Value& value,
                                     const std::vector<const TypeSpec*>& types) {
  // Order decides. With record types A (requires x) and B (requires y), {"y": 1} fails in A with a
  // TypeError and becomes a B. An A whose fields have defaults throughout would take that map
  // first, since undeclared keys are dropped.
  for (const TypeSpec* type : types) {
    try {
      if (auto converted = convert_field(value, *type)) {
        return converted;
      }
      if (is_instance(value, *type)) {
        // The value already fits, so later alternatives must not convert it. The caller gets the
        // same nullopt when no alternative fits, and keeps the value then too.
        return std::nullopt;
      }
    } catch (const std::exception& e) {
      if (!is_caught_kind(e)) {
        throw;
      }
    }
  }
  return std::nullopt;
}

std::optional<Value> convert_union(const Value& value, const TypeSpec& type) {
  std::vector<const TypeSpec*> alternatives;
  for (const auto& alternative : type.args()) {
    // None needs no conversion, as a null stays null anyway. Leaving it out reduces an optional
    // type to its one real alternative, which is converted directly below: errors in its data then
    // reach the caller instead of being caught as in try_union_types.
    if (alternative.kind() != TypeSpec::Kind::None) {
      alternatives.push_back(&alternative);
    }
  }
  if (alternatives.size() == 1) {
    return convert_field(value, *alternatives[0]);
  }
  return try_union_types(value, alternatives);
}

// The converted value, or nullopt when the value stays as it is.
std::optional<Value> convert_field(const Value& value, const TypeSpec& type) {
  switch (type.kind()) {
    case TypeSpec::Kind::Union:
      return convert_union(value, type);
    case TypeSpec::Kind::List:
      return convert_list(value, type);
    case TypeSpec::Kind::Record:
      return convert_record(*type.record_type(), value);
    // Scalars, plain maps and unresolved names are neither converted nor checked: a string given
    // for an integer field stays a string.
    default:
      return std::nullopt;
  }
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // Two names give "'a' and 'b'"; three give "'a', 'b', and 'c'".
      out += names.size() == 2 ? " and " : i + 1 == names.size() ? ", and " : ", ";
    }
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace

// ---- TypeSpec ----

TypeSpec TypeSpec::record(const RecordType& type) {
  TypeSpec made(Kind::Record, type.name());
  // Only the address is kept, and is_instance_of compares by it, so `type` must stay where it is
  // for as long as this description is used.
  made._record = &type;
  return made;
}

TypeSpec TypeSpec::list_of(TypeSpec element) {
  TypeSpec made(Kind::List, "list");
  made._args.push_back(std::move(element));
  return made;
}

TypeSpec TypeSpec::union_of(std::vector<TypeSpec> alternatives) {
  TypeSpec made(Kind::Union, "Union");
  for (auto& alternative : alternatives) {
    // One level of flattening is enough, because an inner union was flattened when it was made
    // here. Order is kept, as try_union_types depends on it, and duplicates stay.
    if (alternative.kind() == Kind::Union) {
      for (auto& inner : alternative._args) {
        made._args.push_back(std::move(inner));
      }
    } else {
      made._args.push_back(std::move(alternative));
    }
  }
  return made;
}

TypeSpec TypeSpec::optional(TypeSpec type) {
  return union_of({std::move(type), none()});
}

TypeSpec TypeSpec::none() {
  return TypeSpec(Kind::None, "NoneType");
}

TypeSpec TypeSpec::other(std::string name, InstanceTest test) {
  TypeSpec made(Kind::Other, std::move(name));
  made._test = std::move(test);
  return made;
}

TypeSpec TypeSpec::named(std::string name) {
  return TypeSpec(Kind::Name, std::move(name));
}

namespace {
TypeSpec json_kind(std::string name, bool (*test)(const Json&)) {
  // Values that hold a record or a native map or list have no JSON and fail the test before it
  // looks at them.
  return TypeSpec::other(std::move(name),
                         [test](const Value& v) { return v.json() != nullptr && test(*v.json()); });
}
}  // namespace

TypeSpec TypeSpec::integer() {
  // A boolean passes as an integer too, as in Python, whereas floating() refuses an integer such
  // as 1.
  return json_kind("int", [](const Json& j) { return j.is_number_integer() || j.is_boolean(); });
}

TypeSpec TypeSpec::floating() {
  return json_kind("float", [](const Json& j) { return j.is_number_float(); });
}

TypeSpec TypeSpec::text() {
  return json_kind("str", [](const Json& j) { return j.is_string(); });
}

TypeSpec TypeSpec::boolean() {
  return json_kind("bool", [](const Json& j) { return j.is_boolean(); });
}

TypeSpec TypeSpec::map() {
  return other("dict", [](const Value& v) { return v.is_map(); });
}

TypeSpec TypeSpec::list() {
  return other("list", [](const Value& v) { return v.is_list(); });
}

TypeSpec TypeSpec::map_of(TypeSpec key, TypeSpec value) {
  // The arguments are kept for the description, but no test is set, so an instance check against
  // this type throws.
  TypeSpec made(Kind::Other, "dict[" + key.name() + ", " + value.name() + "]");
  made._args = {std::move(key), std::move(value)};
  return made;
}

TypeSpec TypeSpec::literal(std::vector<Json> values) {
  std::string name = "Literal[";
  for (size_t i = 0; i < values.size(); ++i) {
    name += (i > 0 ? ", " : "") + dump_json(values[i]);
  }
  return TypeSpec(Kind::Other, name + "]");
}

// ---- Record, Value, TypeScope ----

Record::Record(const RecordType& type, Fields fields) : _type(&type), _fields(std::move(fields)) {}

const Value& Record::operator[](std::string_view field) const {
  for (const auto& [name, value] : _fields) {
    if (name == field) {
      return value;
    }
  }
  throw AttributeError("'" + _type->name() + "' object has no attribute '" + std::string(field) +
                       "'");
}

bool Record::is_instance_of(const RecordType& type) const {
  // Climbs from the record's own type through its bases, comparing addresses: two record types
  // with the same name are still different types.
  for (const RecordType* t = _type; t != nullptr; t = t->base()) {
    if (t == &type) {
      return true;
    }
  }
  return false;
}

bool operator==(const Record& a, const Record& b) {
  // The fields are compared in order. construct puts them in declaration order, so the order of
  // keys in the source data makes no difference. A record of a derived type does not equal one of
  // its base.
  return a._type == b._type && a._fields == b._fields;
}

bool Value::is_map() const {
  return std::holds_alternative<Map>(_data) || (json() != nullptr && json()->is_object());
}

bool Value::is_list() const {
  return std::holds_alternative<List>(_data) || (json() != nullptr && json()->is_array());
}

// Gives a copy, which convert_record may move from without touching the source. With duplicate
// keys in a native map the first wins. Something that is no map gives nullopt, the same as a
// missing key.
std::optional<Value> Value::find(std::string_view key) const {
  if (const auto* map = std::get_if<Map>(&_data)) {
    for (const auto& [name, value] : *map) {
      if (name == key) {
        return value;
      }
    }
  } else if (json() != nullptr && json()->is_object()) {
    auto it = json()->find(key);
    if (it != json()->end()) {
      return Value(*it);
    }
  }
  return std::nullopt;
}

// The elements are copies in a vector of their own, which lets convert_list move them out. A value
// that is no list gives an empty vector, so callers that must tell it from an empty list ask
// is_list first.
std::vector<Value> Value::elements() const {
  if (const auto* l = list()) {
    return *l;
  }
  std::vector<Value> out;
  if (json() != nullptr && json()->is_array()) {
    out.reserve(json()->size());
    for (const auto& element : *json()) {
      out.emplace_back(element);
    }
  }
  return out;
}

void TypeScope::define(std::string name, TypeSpec type) {
  // A second definition replaces the first. Since get_field_types resolves names at each call, a
  // name may be defined after the record types that mention it.
  _types.insert_or_assign(std::move(name), std::move(type));
}

const TypeSpec* TypeScope::find(std::string_view name) const {
  auto it = _types.find(name);
  return it != _types.end() ? &it->second : nullptr;
}

// ---- RecordType ----

RecordType::RecordType(std::string name, std::vector<Field> fields, const RecordType* base,
                       const TypeScope* scope)
    : _name(std::move(name)), _base(base), _scope(scope) {
  // The base's fields are copied in first, and a redeclared field takes the place of the inherited
  // one: a base with x, y and a derived type with y, z give x, y, z with the derived y.
  if (base != nullptr) {
    _fields = base->_fields;
  }
  for (auto& field : fields) {
    auto it = std::find_if(_fields.begin(), _fields.end(),
                           [&](const Field& known) { return known.name == field.name; });
    if (it != _fields.end()) {
      *it = std::move(field);
    } else {
      _fields.push_back(std::move(field));
    }
  }
}

Record RecordType::construct(Record::Fields named) const {
  // Unknown names are refused before any value is moved out of `named`.
  for (const auto& [name, value] : named) {
    bool known =
        std::any_of(_fields.begin(), _fields.end(), [&](const Field& f) { return f.name == name; });
    if (!known) {
      throw TypeError(_name + ".__init__() got an unexpected keyword argument '" + name + "'");
    }
  }
  Record::Fields values;
  values.reserve(_fields.size());
  std::vector<std::string> missing;
  for (const auto& field : _fields) {
    // The first entry wins if a name was given twice.
    auto given = std::find_if(named.begin(), named.end(),
                              [&](const auto& entry) { return entry.first == field.name; });
    if (given != named.end()) {
      values.emplace_back(field.name, std::move(given->second));
    } else if (field.default_value) {
      values.emplace_back(field.name, *field.default_value);
    } else {
      // Collected rather than thrown at once, so that the message names each missing field.
      missing.push_back(field.name);
    }
  }
  if (!missing.empty()) {
    throw TypeError(_name + ".__init__() missing " + std::to_string(missing.size()) +
                    " required positional argument" + (missing.size() > 1 ? "s" : "") + ": " +
                    quoted_list(missing));
  }
  return Record(*this, std::move(values));
}

// ---- conversion ----

std::vector<std::pair<std::string, TypeSpec>> get_field_types(const RecordType& cls) {
  std::vector<std::pair<std::string, TypeSpec>> types;
  types.reserve(cls.fields().size());
  try {
    for (const auto& field : cls.fields()) {
      types.emplace_back(field.name, resolve(field.type, cls.scope()));
    }
  } catch (const UnresolvedName&) {
    // One unresolved name discards the types resolved so far, and all fields fall back to their
    // types as declared. Fields declared directly as a record, or as a list of records, still
    // convert; those declared by name keep their values unconverted.
    types.clear();
    for (const auto& field : cls.fields()) {
      types.emplace_back(field.name, field.type);
    }
  }
  return types;
}

Value deserialize_dataclass(const RecordType& cls, const Value& data) {
  auto converted = convert_record(cls, data);
  // Data that is no map comes back unchanged, so the caller must check whether it got a record. A
  // map that lacks a required field throws the TypeError of construct.
  return converted ? std::move(*converted) : data;
}

Value deserialize_dataclass(const TypeSpec& cls, const Value& data) {
  // Only a record type converts at this entry; a list or union description returns the data
  // unchanged, even if it contains record types.
  if (cls.kind() != TypeSpec::Kind::Record) {
    return data;
  }
  return deserialize_dataclass(*cls.record_type(), data);
}

}  // namespace dcf::toolbox
