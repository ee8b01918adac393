// OCPP switch, phase map, slave configuration and network settings.
#include <vector>

#include "config/configschema.hpp"
#include "config/schema/validation_error.hpp"
#include "config/schema/validators.hpp"
#include "network/mobile/apn_rule.hpp"
#include "src/config/schemas.hpp"

namespace dcf::morlan::config {

const schema::Schema& OcppSchema::declaration() {
  static const schema::Schema s({schema::integer("ocpp").required().validate(schema::range(0, 1))});
  return s;
}

const schema::Schema& PhaseMapFieldSchema::declaration() {
  static const schema::Schema s(
      {schema::integer("L1").required().validate(schema::range(0, 3)),
       schema::integer("L2").allow_none().validate(schema::range(0, 3)),
       schema::integer("L3").allow_none().validate(schema::range(0, 3))},
      {.schema_validators = {dcf::config::configschema::validate_different_values}});
  return s;
}

const schema::Schema& PhaseMapSchema::declaration() {
  static const schema::Schema s(
      {schema::nested("phase_map", PhaseMapFieldSchema::declaration()).required()});
  return s;
}

const schema::Schema& MasterModeSchema::declaration() {
  static const schema::Schema s({schema::boolean("master_mode").required()});
  return s;
}

const schema::Schema& SlaveConfigSchema::declaration() {
  static const schema::Schema s(
      {schema::nested("slave_config", MasterModeSchema::declaration()).required()});
  return s;
}

// The same six texts as the set-up page posts.
const schema::Schema& WifiStaticPropertiesSchema::declaration() {
  return dcf::config::configschema::wifi_static_properties_schema();
}

const schema::Schema& WifiStaticSchema::declaration() {
  static const schema::Schema s(
      {schema::nested("wifi_static", WifiStaticPropertiesSchema::declaration()).required()});
  return s;
}

const schema::Schema& WifiInfoPropertiesSchema::declaration() {
  static const schema::Schema s(
      {schema::string("static_mode").required(), schema::string("ssid").required(),
       schema::string("status").required(), schema::string("ip").required(),
       schema::string("apn").required(), schema::string("type").required()});
  return s;
}

const schema::Schema& WifiInfoSchema::declaration() {
  static const schema::Schema s(
      {schema::nested("wifi_info", WifiInfoPropertiesSchema::declaration()).required()});
  return s;
}

// Any text, the empty one included, as the set-up page accepts it.
const schema::Schema& AccessPointPasswordSchema::declaration() {
  return dcf::config::configschema::access_point_password_schema();
}

const schema::Schema& WifiSchema::declaration() {
  static const schema::Schema s(
      {schema::string("ssid").required(), schema::string("password").required()});
  return s;
}

const schema::Schema& UserSchema::declaration() {
  static const schema::Schema s(
      {schema::string("username").required().validate(schema::length(4, std::nullopt)),
       schema::string("password").required().validate(schema::length(8, 64))});
  return s;
}

const schema::Schema& AccessPointNameSchema::declaration() {
  static const schema::Schema s({schema::string("apn").required()});
  return s;
}

// The modem's APN rule: the APN goes into a quoted AT parameter, where a quote or a line end
// would chain further commands.
const schema::Schema& ManualApnSchema::declaration() {
  static const schema::Schema s(
      {schema::string("manual_apn")
           .required()
           .validate([](const Json& value, const schema::Context&) {
             if (auto fault = network::mobile::apn_fault(value.get_ref<const std::string&>())) {
               throw schema::ValidationError(*fault);
             }
           })});
  return s;
}

}  // namespace dcf::morlan::config
