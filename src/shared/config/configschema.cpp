#include "config/configschema.hpp"

#include <vector>

#include "config/schema/validators.hpp"

namespace dcf::config::configschema {

using schema::Context;
using schema::Json;
using schema::Schema;
using schema::ValidationError;

void validate_different_values(const Json& data, const Context&) {
  std::vector<const Json*> seen;
  for (const auto& value : data) {
    if (value.is_null()) {
      continue;
    }
    for (const Json* other : seen) {
      if (*other == value) {
        throw ValidationError("Phases can only be mapped once");
      }
    }
    seen.push_back(&value);
  }
}

const Schema& manual_apn_schema() {
  static const Schema s({schema::string("manual_apn").required()});
  return s;
}

const Schema& wifi_static_properties_schema() {
  static const Schema s({schema::string("static_mode").required(),
                         schema::string("static_ip").required(),
                         schema::string("gateway").required(), schema::string("mask").required(),
                         schema::string("dns_1").required(), schema::string("dns_2").required()});
  return s;
}

const Schema& wifi_schema() {
  static const Schema s(
      {schema::string("ssid").required(), schema::string("wifisecret").required()});
  return s;
}

const Schema& phase_map_schema_fields() {
  static const Schema s({schema::integer("L1").required().validate(schema::range(1, 3)),
                         schema::integer("L2").allow_none().validate(schema::range(1, 3)),
                         schema::integer("L3").allow_none().validate(schema::range(1, 3))},
                        {.schema_validators = {validate_different_values}});
  return s;
}

const Schema& phase_map_schema() {
  static const Schema s({schema::nested("phase_map", phase_map_schema_fields()).required()});
  return s;
}

const Schema& access_point_password_schema() {
  static const Schema s({schema::string("access_point_pass").required()});
  return s;
}

const Schema& language_schema() {
  static const Schema s({schema::string("language").required()});
  return s;
}

const Schema& user_schema() {
  static const Schema s(
      {schema::string("credential_user").required().validate(schema::length(4, std::nullopt)),
       schema::string("credential_password").required().validate(schema::length(8, 64))});
  return s;
}

Schema timezone_schema(TimezoneCheck timezone_exists) {
  auto validate_timezone = [check = std::move(timezone_exists)](const Json& value,
                                                                const Context& ctx) {
    if (value.is_null()) {
      return;
    }
    const auto& name = value.get_ref<const std::string&>();
    const std::optional<bool> listed = check(name);
    if (!listed.value_or(!ctx.external_load)) {
      throw ValidationError("Invalid timezone: " + name);
    }
  };
  return Schema({schema::string("timezone").allow_none()},
                {.field_validators = {{"timezone", std::move(validate_timezone)}}});
}

}  // namespace dcf::config::configschema
