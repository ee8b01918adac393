#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "toolbox/json.hpp"

// Typed records rebuilt from decoded JSON. Record types are declared at run time (name, fields
// with declared types and defaults, an optional base record type), and `deserialize_dataclass`
// turns maps into records, descending into nested records, lists of records, optional fields and
// fields of union type. What it cannot or need not convert passes through unchanged.
namespace dcf::toolbox {

class RecordType;
class TypeScope;
class Value;

// A declared type, of one of four kinds: a record type; a list of an element type; a union of
// alternatives (an optional T is T or none; a union inside a union is flattened); any other type,
// whose values are never converted. A type may also be given by a name, resolved in the record
// type's scope when its field types are read.
class TypeSpec {
 public:
  enum class Kind { Record, List, Union, None, Other, Name };
  // Whether a value is an instance of an "other" type. Empty for a type with type arguments (a
  // map of K to V, a set of literal values): such a type cannot be tested.
  using InstanceTest = std::function<bool(const Value&)>;

  static TypeSpec record(const RecordType& type);
  static TypeSpec list_of(TypeSpec element);
  static TypeSpec union_of(std::vector<TypeSpec> alternatives);
  static TypeSpec optional(TypeSpec type);
  static TypeSpec none();
  static TypeSpec other(std::string name, InstanceTest test);
  static TypeSpec named(std::string name);

  // The common other types. integer() takes booleans too; map() and list() are the plain kinds
  // without type arguments (list() is no list type in the sense above: it converts nothing).
  static TypeSpec integer();
  static TypeSpec floating();
  static TypeSpec text();
  static TypeSpec boolean();
  static TypeSpec map();
  static TypeSpec list();
  static TypeSpec map_of(TypeSpec key, TypeSpec value);
  static TypeSpec literal(std::vector<Json> values);

  Kind kind() const { return _kind; }
  const std::string& name() const { return _name; }
  const RecordType* record_type() const { return _record; }
  const std::vector<TypeSpec>& args() const { return _args; }
  const InstanceTest& instance_test() const { return _test; }

 private:
  TypeSpec(Kind kind, std::string name) : _kind(kind), _name(std::move(name)) {}

  Kind _kind;
  std::string _name;
  const RecordType* _record = nullptr;
  std::vector<TypeSpec> _args;
  InstanceTest _test;
};

// A record: its type and a value per field, in the type's field order.
class Record {
 public:
  using Fields = std::vector<std::pair<std::string, Value>>;

  const RecordType& type() const { return *_type; }
  const Fields& fields() const { return _fields; }
  // The value of a field; throws dcf::AttributeError for a name that is no field.
  const Value& operator[](std::string_view field) const;
  // Whether the record's type is `type` or derives from it.
  bool is_instance_of(const RecordType& type) const;

  friend bool operator==(const Record& a, const Record& b);

 private:
  friend class RecordType;
  Record(const RecordType& type, Fields fields);

  const RecordType* _type;
  Fields _fields;
};

// A value as decoded JSON gives it, or as the conversion builds it: a record, a list or map that
// may hold records.
class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::vector<std::pair<std::string, Value>>;

  Value(Json json = nullptr) : _data(std::move(json)) {}
  Value(Record record) : _data(std::move(record)) {}
  Value(List list) : _data(std::move(list)) {}
  Value(Map map) : _data(std::move(map)) {}

  bool is_map() const;
  bool is_list() const;
  const Json* json() const { return std::get_if<Json>(&_data); }
  const Record* record() const { return std::get_if<Record>(&_data); }
  const List* list() const { return std::get_if<List>(&_data); }

  // The entry under `key` of a map; nullopt when the map has none.
  std::optional<Value> find(std::string_view key) const;
  // The elements of a list, each as a value.
  std::vector<Value> elements() const;

  friend bool operator==(const Value& a, const Value& b) { return a._data == b._data; }

 private:
  std::variant<Json, Record, List, Map> _data;
};

// Names to declared types, for record types that refer to types declared later or to
// themselves.
class TypeScope {
 public:
  void define(std::string name, TypeSpec type);
  const TypeSpec* find(std::string_view name) const;

 private:
  std::map<std::string, TypeSpec, std::less<>> _types;
};

// A record type: its fields (those of the base type first, a field declared again keeping its
// place), each with a declared type and optionally a default. It must outlive the records and
// types that refer to it.
class RecordType {
 public:
  struct Field {
    std::string name;
    TypeSpec type;
    std::optional<Value> default_value;
  };

  RecordType(std::string name, std::vector<Field> fields, const RecordType* base = nullptr,
             const TypeScope* scope = nullptr);
  RecordType(const RecordType&) = delete;
  RecordType& operator=(const RecordType&) = delete;

  const std::string& name() const { return _name; }
  const std::vector<Field>& fields() const { return _fields; }
  const RecordType* base() const { return _base; }
  const TypeScope* scope() const { return _scope; }

  // A record from named values: fields not given take their defaults. Throws dcf::TypeError for
  // a field without default that is not given, and for a name that is no field.
  Record construct(Record::Fields named) const;

 private:
  std::string _name;
  std::vector<Field> _fields;
  const RecordType* _base;
  const TypeScope* _scope;
};

// A new record of type `cls` built from the map `data`; `data` itself when `cls` is not a record
// type or `data` is not a map. Keys that name no field are ignored; fields missing from the map
// take their defaults. The construction error (dcf::TypeError, a required field missing) comes
// through from any depth.
Value deserialize_dataclass(const TypeSpec& cls, const Value& data);
Value deserialize_dataclass(const RecordType& cls, const Value& data);

// The declared type of every field of `cls` with names resolved; when a name cannot be resolved,
// the types of every field as declared.
std::vector<std::pair<std::string, TypeSpec>> get_field_types(const RecordType& cls);

}  // namespace dcf::toolbox
