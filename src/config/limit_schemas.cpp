// Log levels, mobile IP, user power limits, time zone and one voltage range.
#include "config/configschema.hpp"
#include "config/handler.hpp"
#include "config/schema/validators.hpp"
#include "src/config/schemas.hpp"
#include "system/timezone.hpp"
#include "toolbox/repr.hpp"

namespace dcf::morlan::config {

namespace {

using schema::Context;
using schema::ValidationError;

bool is_set(const Json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && !it->is_null();
}

void validate_default_or_loggers(const Json& data, const Context&) {
  if (!is_set(data, "default") && !is_set(data, "loggers")) {
    throw ValidationError("Either 'default' or 'loggers' should be set.");
  }
}

void validate_range(const Json& data, const Context&) {
  if (data.at("min").get<double>() >= data.at("max").get<double>()) {
    throw ValidationError("'min' must be less than 'max'");
  }
}

schema::Field::Validator user_power_rule(const char* label) {
  return [label](const Json& value, const Context&) { validate_user_power(value, label); };
}

// A static limit as the store gives it; one that is no number cannot bound the power.
double power_limit(const Json& limit, std::string_view label, const char* name) {
  if (!limit.is_number()) {
    throw ValidationError(std::string(label) + " cannot be checked: " + name + " is " +
                          toolbox::py_repr(limit));
  }
  return limit.get<double>();
}

}  // namespace

void validate_user_power(const Json& value, std::string_view label) {
  auto& store = dcf::config::ConfigHandler::instance();
  const Json min_fb = store.get_static_config("INTERNAL", "min_power_fb");
  const Json max_fb = store.get_static_config("INTERNAL", "max_power_fb");
  const double power = value.get<double>();
  if (power < power_limit(min_fb, label, "min_power_fb")) {
    throw ValidationError(std::string(label) +
                          " less than minimum allowed (min_power_fb): " + toolbox::py_str(min_fb));
  }
  if (power > power_limit(max_fb, label, "max_power_fb")) {
    throw ValidationError(std::string(label) + " greater than maximum allowed (max_power_fb): " +
                          toolbox::py_str(max_fb));
  }
}

const schema::Schema& LoggerSchema::declaration() {
  static const schema::Schema s({schema::string("name").validate(schema::length(std::nullopt, 128)),
                                 schema::integer("level").validate(schema::range(0, 50))});
  return s;
}

const schema::Schema& LogLevelPropertiesSchema::declaration() {
  static const schema::Schema s(
      {schema::integer("default").validate(schema::range(0, 50)),
       schema::list("loggers", schema::nested("loggers", LoggerSchema::declaration()))},
      {.schema_validators = {validate_default_or_loggers}});
  return s;
}

const schema::Schema& LogLevelSchema::declaration() {
  static const schema::Schema s(
      {schema::nested("log_level", LogLevelPropertiesSchema::declaration()).required()});
  return s;
}

const schema::Schema& MobileIPFieldsSchema::declaration() {
  static const schema::Schema s(
      {schema::integer("net_addr").required().validate(schema::range(0, 255)),
       schema::integer("dhcp_start").required().validate(schema::range(1, 254))});
  return s;
}

const schema::Schema& MobileIPSchema::declaration() {
  static const schema::Schema s(
      {schema::nested("mobile_ip", MobileIPFieldsSchema::declaration()).required()});
  return s;
}

const schema::Schema& PowerSchema::declaration() {
  static const schema::Schema s(
      {schema::integer("power").required().validate(schema::range(0, nullptr))},
      {.field_validators = {{"power", user_power_rule("Power")}}});
  return s;
}

const schema::Schema& MinPowerSchema::declaration() {
  static const schema::Schema s(
      {schema::integer("min_power").required().validate(schema::range(0, nullptr))},
      {.field_validators = {{"min_power", user_power_rule("Min Power")}}});
  return s;
}

const schema::Schema& MaxPowerSchema::declaration() {
  static const schema::Schema s(
      {schema::integer("max_power").required().validate(schema::range(0, nullptr))},
      {.field_validators = {{"max_power", user_power_rule("Max Power")}}});
  return s;
}

// Null (find the zone by itself) passes without asking the system.
const schema::Schema& TimezoneSchema::declaration() {
  static const schema::Schema s = dcf::config::configschema::timezone_schema(
      [](const std::string& name) { return dcf::system::TimezoneSetter::timezone_exists(name); });
  return s;
}

const schema::Schema& VoltageRangeSchema::declaration() {
  static const schema::Schema s(
      {schema::floating("min").required(), schema::floating("max").required()},
      {.schema_validators = {validate_range}});
  return s;
}

}  // namespace dcf::morlan::config
