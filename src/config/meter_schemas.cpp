// Meter type and installation type.
#include <optional>
#include <string>

#include "config/schema/messages.hpp"
#include "src/config/enum_field.hpp"
#include "src/config/schemas.hpp"
#include "toolbox/repr.hpp"

namespace dcf::morlan::config {

namespace {

using schema::Context;
using schema::Field;
using schema::ValidationError;

std::optional<int64_t> meter_code(const Json& value) {
  if (value.is_null()) {
    return std::nullopt;
  }
  if (!value.is_number_integer()) {
    throw dcf::ValueError(toolbox::py_repr(value) + " is not a valid MeterType");
  }
  return value.get<int64_t>();
}

Json meter_json(std::optional<int> code) {
  return code ? Json(*code) : Json();
}

// Null is no meter: accepted from the store, refused from the cloud, which sends code 24.
std::optional<Json> deserialize_slave_type(const Field& self, const Json* value,
                                           const Context& ctx) {
  if (value != nullptr && value->is_null()) {
    if (self.is_required() && ctx.external_load) {
      throw ValidationError(std::string(schema::messages::NULL_VALUE));
    }
    return Json();
  }
  return self.deserialize_default(value, ctx);
}

// With the flag on a cloud code (16, 17, 18, 24), with it off a MeterType value.
bool is_meter_code(const Json& value, bool external_load) {
  if (value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX) {
    return false;
  }
  const int64_t code = value.get<int64_t>();
  if (!external_load) {
    return utils::enum_find_value<utils::MeterType>(code).has_value();
  }
  try {
    utils::meter_type_kastel_to_local(code);
    return true;
  } catch (const dcf::Error&) {
    return false;
  }
}

void validate_slave_type(const Json& value, const Context& ctx) {
  if (!is_meter_code(value, ctx.external_load)) {
    throw ValidationError("Invalid slave_type " + toolbox::py_str(value));
  }
}

Json post_load_slave_type(Json data, const Context& ctx) {
  if (!ctx.external_load) {
    return data;
  }
  auto it = data.find("slave_type");
  if (it != data.end() && !it->is_null()) {
    *it = meter_json(utils::meter_type_kastel_to_local(it->get<int64_t>()));
  }
  return data;
}

// Whatever the flag: the outside form is always the cloud's code.
Json pre_dump_slave_type(Json data, const Context&) {
  if (!data.is_object()) {
    return data;
  }
  auto it = data.find("slave_type");
  if (it != data.end()) {
    *it = meter_json(utils::meter_type_local_to_kastel(meter_code(*it)));
  }
  return data;
}

}  // namespace

const schema::Schema& SlaveTypeSchema::declaration() {
  static const schema::Schema s(
      {schema::integer("slave_type")
           .required()
           .deserializer(deserialize_slave_type)
           .validate(validate_slave_type)},
      {.post_load = {post_load_slave_type}, .pre_dump = {pre_dump_slave_type}});
  return s;
}

const schema::Schema& InstallationTypeSchema::declaration() {
  static const schema::Schema s(
      {schema::integer("inst_type")
           .required()
           .validate(enum_value_rule<utils::InstallationType>("Must be one of "))});
  return s;
}

}  // namespace dcf::morlan::config
