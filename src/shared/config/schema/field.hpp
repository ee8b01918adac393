#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/schema/validation_error.hpp"

namespace dcf::config::schema {

class Schema;

// Per-call options of a load or dump. `external_load`: the value comes from outside the charger
// (cloud, app, set-up page) or the dump goes outside; false for the store's own stored text.
struct Context {
  bool external_load = true;
};

enum class Kind { Integer, Float, Boolean, String, Nested, List, Raw };

// One declared field of a schema: its kind, options and rules. Fields are declared once, with
// their schema, and are then only read; loading and dumping keep no state in them.
class Field {
 public:
  // A rule: returns normally or throws ValidationError. The field's own rules are not applied
  // to a null.
  using Validator = std::function<void(const Json& value, const Context& ctx)>;
  // Replaces the whole deserialisation of the field (missing and null rules included); `value`
  // is nullptr when the key is absent. It may call Field::deserialize_default. A result of
  // nullopt leaves the key out of the loaded record.
  using Deserializer =
      std::function<std::optional<Json>(const Field& self, const Json* value, const Context& ctx)>;
  using Serializer = std::function<Json(const Field& self, const Json& value, const Context& ctx)>;
  using Factory = std::function<Json()>;

  Field(std::string name, Kind kind);

  // Options, chained on the declaration: integer("L1").required().validate(range(1, 3)).
  Field required() &&;
  Field allow_none(bool allow = true) &&;
  // The value the loaded record holds when the key is absent (not deserialised or checked);
  // implies allow_none when it is null. Not allowed on a required field.
  Field load_default(Json value) &&;
  Field load_default_factory(Factory factory) &&;
  Field validate(Validator rule) &&;
  Field deserializer(Deserializer custom) &&;
  Field serializer(Serializer custom) &&;

  const std::string& name() const { return _name; }
  Kind kind() const { return _kind; }
  bool is_required() const { return _required; }
  bool allows_none() const;
  bool has_load_default() const { return _load_default.has_value() || bool(_default_factory); }
  const Factory& load_default_factory() const { return _default_factory; }
  // The inner schema of a nested field, or of the element of a list of nested records.
  const Schema* nested_schema() const;
  const Field* element() const { return _element.get(); }

  // The loaded value, or nullopt when the key is absent and has no default. Throws
  // ValidationError with this field's messages (a list, or a map for nested records and lists).
  std::optional<Json> deserialize(const Json* value, const Context& ctx) const;
  std::optional<Json> deserialize_default(const Json* value, const Context& ctx) const;
  // The kind's conversion of a present, non-null value, followed by the field's rules.
  Json convert_and_validate(const Json& value, const Context& ctx) const;
  Json serialize(const Json& value, const Context& ctx) const;

 private:
  friend Field nested(std::string name, const Schema& schema);
  friend Field list(std::string name, Field element);

  Json convert(const Json& value, const Context& ctx) const;
  Json serialize_default(const Json& value, const Context& ctx) const;

  std::string _name;
  Kind _kind;
  bool _required = false;
  std::optional<bool> _allow_none;
  std::optional<Json> _load_default;
  Factory _default_factory;
  std::vector<Validator> _validators;
  Deserializer _deserializer;
  Serializer _serializer;
  const Schema* _nested = nullptr;
  std::shared_ptr<const Field> _element;
};

// Integer: a whole number, a fractional number cut toward zero, or a text spelling a whole
// number; booleans are refused.
Field integer(std::string name);
// Float: a number, or a text spelling one; booleans, NaN and infinities are refused.
Field floating(std::string name);
// Boolean: true/false, 1/0 and the usual words (t, true, on, y, yes, 1 / f, false, off, n, no,
// 0 in lower case, capitalised or upper case).
Field boolean(std::string name);
// String: a JSON string, unchanged.
Field string(std::string name);
// Nested record, loaded through `schema` (which must outlive the field: schemas are static).
Field nested(std::string name, const Schema& schema);
// List whose entries are loaded by `element`; errors are reported by position.
Field list(std::string name, Field element);
// Any JSON value, unchanged.
Field raw(std::string name);

}  // namespace dcf::config::schema
