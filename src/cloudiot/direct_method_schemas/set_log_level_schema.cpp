#include "src/cloudiot/direct_method_schemas/set_log_level_schema.hpp"

#include "config/schema/field.hpp"
#include "src/config/schemas.hpp"

namespace dcf::morlan::cloudiot {

namespace schema = dcf::config::schema;

const schema::Schema& set_log_level_schema() {
  static const schema::Schema SCHEMA({
      schema::boolean("persist").load_default(false),
      schema::nested("log_level", config::LogLevelPropertiesSchema::declaration()).required(),
  });
  return SCHEMA;
}

}  // namespace dcf::morlan::cloudiot
