#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/schema/field.hpp"
#include "config/schema/validation_error.hpp"

namespace dcf::config::schema {

// A declared record: its fields in order, and its hooks. Declared once (usually as a static) and
// then only read, so one schema serves any number of concurrent loads and dumps.
//
// load(): the input must be a map ("Invalid input type." under "_schema" otherwise); pre-load
// hooks; every field in declared order (missing, null, kind, rules; nested records and lists
// through their inner schemas); every undeclared key is "Unknown field."; field validators of
// the fields that loaded; record validators only when nothing failed so far; post-load hooks only
// when nothing failed. All errors of one load are reported together.
class Schema {
 public:
  // Turns a record into another: pre/post load and dump hooks. May throw ValidationError.
  using Hook = std::function<Json(Json data, const Context& ctx)>;
  // Checks a loaded record; throws ValidationError, reported under its field_name().
  using RecordValidator = std::function<void(const Json& data, const Context& ctx)>;

  struct Hooks {
    std::vector<Hook> pre_load;
    std::vector<Hook> post_load;
    std::vector<Hook> pre_dump;
    std::vector<Hook> post_dump;
    // Validators of one field: run with the loaded value (null included) when the field loaded.
    std::vector<std::pair<std::string, Field::Validator>> field_validators;
    std::vector<RecordValidator> schema_validators;
  };

  explicit Schema(std::vector<Field> fields, Hooks hooks = {});

  // The loaded record; throws ValidationError carrying the error map.
  Json load(const Json& data, const Context& ctx = {}) const;
  // The declared fields that `value` holds, in declared order, after the dump hooks. Validates
  // nothing; a value a field cannot write throws dcf::ValueError or dcf::TypeError.
  Json dump(const Json& value, const Context& ctx = {}) const;

  const std::vector<Field>& fields() const { return _fields; }
  const Field* find_field(std::string_view name) const;

 private:
  Json load_fields(const Json& data, const Context& ctx, Json& errors) const;

  std::vector<Field> _fields;
  Hooks _hooks;
};

}  // namespace dcf::config::schema
