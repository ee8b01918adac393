#pragma once

#include "config/schema/schema.hpp"
#include "toolbox/json.hpp"

namespace dcf::morlan::config {

using toolbox::Json;
namespace schema = dcf::config::schema;

// One use of a declared configuration schema, with its external-load flag: on when the value
// comes from or goes to the cloud or the app (its outside form), off for the store's own check
// of stored values. The flag reaches every nested schema and field of a load or dump through
// the call's context, so the shared declarations hold no per-use state and any number of
// threads may load through them at once.
class CustomSchema {
 public:
  explicit CustomSchema(const schema::Schema& declaration, bool external_load = true)
      : _declaration(&declaration), _external_load(external_load) {}

  void set_external_load(bool external_load) { _external_load = external_load; }
  bool external_load() const { return _external_load; }

  // The loaded record; throws schema::ValidationError with the messages per field.
  Json load(const Json& data) const { return _declaration->load(data, context()); }
  // The declared fields of `value` after the dump hooks; validates nothing.
  Json dump(const Json& value) const { return _declaration->dump(value, context()); }

  const schema::Schema& declaration() const { return *_declaration; }
  schema::Context context() const { return {.external_load = _external_load}; }

 private:
  const schema::Schema* _declaration;
  bool _external_load;
};

}  // namespace dcf::morlan::config
