#include "src/cloudiot/direct_method_schemas/evcc_id_whitelist_schemas.hpp"

#include <algorithm>
#include <utility>

#include "config/schema/field.hpp"
#include "src/config/schemas.hpp"

namespace dcf::morlan::cloudiot {

namespace schema = dcf::config::schema;
using toolbox::Json;

std::vector<std::string> whitelist_ids(const Json& whitelist) {
  std::vector<std::string> ids;
  if (whitelist.is_array()) {
    for (const Json& entry : whitelist) {
      if (entry.is_object() && entry.contains("evcc_id") && entry["evcc_id"].is_string()) {
        ids.push_back(entry["evcc_id"].get<std::string>());
      }
    }
  }
  return ids;
}

schema::Schema evcc_id_whitelist_set_schema(std::vector<std::string> existing_evcc_ids) {
  const auto validate_evcc_id = [ids = std::move(existing_evcc_ids)](const Json& value,
                                                                     const schema::Context&) {
    const std::string& id = value.get_ref<const std::string&>();
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
      throw schema::ValidationError("evcc_id '" + id + "' already exists in whitelist");
    }
  };
  return schema::Schema(config::EvccIdWhitelistFieldSchema::declaration().fields(),
                        {.field_validators = {{"evcc_id", validate_evcc_id}}});
}

schema::Schema evcc_id_whitelist_remove_schema(std::vector<std::string> valid_evcc_ids) {
  const auto validate_evcc_id = [ids = std::move(valid_evcc_ids)](const Json& value,
                                                                  const schema::Context&) {
    const std::string& id = value.get_ref<const std::string&>();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
      throw schema::ValidationError("evcc_id '" + id + "' does not exist");
    }
  };
  return schema::Schema({schema::string("evcc_id").required()},
                        {.field_validators = {{"evcc_id", validate_evcc_id}}});
}

}  // namespace dcf::morlan::cloudiot
