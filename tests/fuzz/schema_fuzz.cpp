// The property schemas on decoded JSON from outside: the value of each property below is the
// input, loaded as the store checks it and as the cloud and the app send it. A load either gives
// a record or fails with the error map; a loaded record can always be written out again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/schema/validation_error.hpp"
#include "src/config/schemas.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "toolbox/json.hpp"

namespace {

using dcf::fuzz::require;
using dcf::toolbox::Json;
namespace cfg = dcf::morlan::config;

// Schemas whose checks need nothing but the value (the power limits read the configuration
// store, so they are left out).
constexpr std::array<std::string_view, 15> PROPERTIES = {
    "powerweekday",      "powerweekend", "phase_map", "cp_range",     "power_derating",
    "evcc_id_whitelist", "slave_type",   "inst_type", "ocpp",         "wifi_static",
    "log_level",         "mobile_ip",    "max_soc",   "antenna_gain", "wifi_disabled",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<Json> value = dcf::toolbox::try_parse_json(text);
  if (!value) {
    return 0;
  }
  for (const std::string_view property : PROPERTIES) {
    Json record = Json::object();
    record[std::string(property)] = *value;
    for (const bool external_load : {true, false}) {
      const std::optional<cfg::CustomSchema> schema = cfg::make_pty_schema(property, external_load);
      require(schema.has_value(), "a listed property has no schema");
      Json loaded;
      try {
        loaded = schema->load(record);
      } catch (const dcf::config::schema::ValidationError& e) {
        require(e.messages().is_object() || e.messages().is_array(),
                "a refused load carries no error map");
        continue;
      }
      schema->dump(loaded);
    }
  }
  return 0;
}
