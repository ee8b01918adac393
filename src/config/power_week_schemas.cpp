// Power-week schedules. The store keeps band power in watts as whole numbers; every load takes
// hectowatts and every dump gives hectowatts, whatever the external-load flag.
#include <cmath>
#include <string>

#include "config/schema/messages.hpp"
#include "config/schema/validators.hpp"
#include "src/config/enum_field.hpp"
#include "src/config/schemas.hpp"

namespace dcf::morlan::config {

namespace {

using schema::Context;
using schema::ValidationError;

// A band without `intensity` gets the empty record loaded through its schema (three nulls).
Json load_missing_nested(Json data, const Context& ctx) {
  for (const auto& field : PowerWeekSchema::declaration().fields()) {
    if (field.kind() == schema::Kind::Nested && field.load_default_factory() &&
        !data.contains(field.name())) {
      data[field.name()] = field.nested_schema()->load(field.load_default_factory()(), ctx);
    }
  }
  return data;
}

// Hectowatts to watts, cut toward zero; the product of a fraction is formed in double precision
// (1.15 gives 114). Only numbers convert: anything else would be stored unconverted, so it is
// refused as no integer. The field then applies its rules to the watts. Being the field's own
// step, its faults are reported together with those of the band's other fields.
std::optional<Json> power_in_watts(const schema::Field& self, const Json* value,
                                   const Context& ctx) {
  if (value == nullptr || value->is_null()) {
    return self.deserialize_default(value, ctx);
  }
  Json watts;
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    int64_t product = 0;
    if (__builtin_mul_overflow(value->get<int64_t>(), int64_t{100}, &product)) {
      throw ValidationError(std::string(schema::messages::NUMBER_TOO_LARGE));
    }
    watts = product;
  } else if (value->is_number()) {
    const double product = std::trunc(value->get<double>() * 100.0);
    if (!std::isfinite(product) || product >= 9223372036854775808.0 ||
        product < -9223372036854775808.0) {
      throw ValidationError(std::string(schema::messages::NUMBER_TOO_LARGE));
    }
    watts = static_cast<int64_t>(product);
  } else {
    throw ValidationError(std::string(schema::messages::INVALID_INTEGER));
  }
  return self.deserialize_default(&watts, ctx);
}

Json postprocess_power(Json data, const Context&) {
  auto it = data.find("power");
  if (it != data.end() && it->is_number()) {
    *it = it->get<double>() / 100.0;
  }
  return data;
}

// The outside form names the schedule's day type; a schedule that is absent or null is left so.
schema::Schema::Hook set_type(const char* property, int type) {
  return [property, type](Json data, const Context&) {
    auto it = data.find(property);
    if (it != data.end() && it->is_object()) {
      (*it)["type"] = type;
    }
    return data;
  };
}

}  // namespace

const schema::Schema& IntensitySchema::declaration() {
  static const schema::Schema s({
      schema::floating("L1").load_default(nullptr).validate(schema::range(6, nullptr)),
      schema::floating("L2").load_default(nullptr).validate(schema::range(6, nullptr)),
      schema::floating("L3").load_default(nullptr).validate(schema::range(6, nullptr)),
  });
  return s;
}

const schema::Schema& PowerWeekSchema::declaration() {
  static const schema::Schema s(
      {
          schema::integer("hourStart").required().validate(schema::range(0, 24)),
          schema::integer("hourEnd").required().validate(schema::range(0, 24)),
          schema::integer("power")
              .required()
              .validate(schema::range(0, nullptr))
              .deserializer(power_in_watts),
          schema::nested("intensity", IntensitySchema::declaration())
              .allow_none(false)
              .load_default_factory([] { return Json::object(); }),
          schema::integer("charge_fv_mode")
              .required()
              .validate(enum_value_rule<utils::PVMode>("'charge_fv_mode' must be one of ")),
      },
      {.pre_load = {load_missing_nested}, .post_dump = {postprocess_power}});
  return s;
}

const schema::Schema& PowerWeekListSchema::declaration() {
  static const schema::Schema s({
      schema::list("tram", schema::nested("tram", PowerWeekSchema::declaration())).required(),
      schema::integer("type"),
  });
  return s;
}

const schema::Schema& PowerWeekDaySchema::declaration() {
  static const schema::Schema s(
      {schema::nested("powerweekday", PowerWeekListSchema::declaration()).required()},
      {.post_dump = {set_type("powerweekday", 0)}});
  return s;
}

const schema::Schema& PowerWeekEndSchema::declaration() {
  static const schema::Schema s(
      {schema::nested("powerweekend", PowerWeekListSchema::declaration()).required()},
      {.post_dump = {set_type("powerweekend", 1)}});
  return s;
}

}  // namespace dcf::morlan::config
