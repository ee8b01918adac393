// Control-pilot bands, power derating, EVCC-ID whitelist and single-value limits.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "config/schema/validators.hpp"
#include "src/config/schemas.hpp"

namespace dcf::morlan::config {

namespace {

using schema::Context;
using schema::ValidationError;

// The stored table keeps the state names as keys: the loaded value stays the one-entry record,
// with the bands checked against the states and put in the states' order.
Json cp_range_by_state(Json data, const Context&) {
  Json table = Json::object();
  for (const auto& [state, band] : convert_keys_to_enum(data.at("cp_range"))) {
    table[std::string(utils::enum_name(state))] = band;
  }
  data["cp_range"] = std::move(table);
  return data;
}

void validate_ranges(const Json& data, const Context&) {
  if (data.at("min_power").get<double>() > data.at("max_power").get<double>()) {
    throw ValidationError("min_power cannot be greater than max_power");
  }
  if (data.at("min_temp").get<double>() > data.at("max_temp").get<double>()) {
    throw ValidationError("min_temp cannot be greater than max_temp");
  }
}

// Every repeated ID once, in the order of its first repetition; IDs compare as exact texts.
void validate_unique_evcc_ids(const Json& data, const Context&) {
  auto list = data.find("evcc_id_whitelist");
  if (list == data.end() || !list->is_array()) {
    return;
  }
  std::vector<std::string_view> seen;
  std::vector<std::string_view> repeated;
  for (const auto& entry : *list) {
    const auto& id = entry.at("evcc_id").get_ref<const std::string&>();
    if (std::find(seen.begin(), seen.end(), id) == seen.end()) {
      seen.push_back(id);
    } else if (std::find(repeated.begin(), repeated.end(), id) == repeated.end()) {
      repeated.push_back(id);
    }
  }
  if (repeated.empty()) {
    return;
  }
  std::string message = "Duplicate EVCC IDs found: ";
  for (std::size_t i = 0; i < repeated.size(); ++i) {
    message += (i ? ", " : "");
    message += repeated[i];
  }
  throw ValidationError(message, "evcc_id_whitelist");
}

}  // namespace

void validate_no_gaps_or_overlaps(const Json& record) {
  std::vector<std::tuple<double, double, std::string>> bands;
  for (auto it = record.begin(); it != record.end(); ++it) {
    const Json& band = *it;
    if (band.is_object() && band.contains("min") && band.contains("max") &&
        band["min"].is_number() && band["max"].is_number()) {
      bands.emplace_back(band["min"].get<double>(), band["max"].get<double>(), it.key());
    }
  }
  std::sort(bands.begin(), bands.end());
  for (std::size_t i = 1; i < bands.size(); ++i) {
    const auto& [prev_min, prev_max, prev_name] = bands[i - 1];
    const double current_min = std::get<0>(bands[i]);
    const std::string& current_name = std::get<2>(bands[i]);
    if (current_min > prev_max) {
      throw ValidationError("Gap between " + prev_name + " and " + current_name);
    }
    if (current_min < prev_max) {
      throw ValidationError("Overlap between " + prev_name + " and " + current_name);
    }
  }
}

std::map<utils::ControlPilotState, Json> convert_keys_to_enum(const Json& cp_range) {
  std::map<utils::ControlPilotState, Json> bands;
  for (auto it = cp_range.begin(); it != cp_range.end(); ++it) {
    bands.emplace(utils::enum_from_name<utils::ControlPilotState>(it.key()), *it);
  }
  return bands;
}

const schema::Schema& FlatVoltageSchema::declaration() {
  static const schema::Schema s = [] {
    std::vector<schema::Field> fields;
    for (const auto& member : utils::enum_members<utils::ControlPilotState>()) {
      fields.push_back(
          schema::nested(std::string(member.name), VoltageRangeSchema::declaration()).required());
    }
    return schema::Schema(std::move(fields));
  }();
  return s;
}

const schema::Schema& ControlPilotRangeSchema::declaration() {
  static const schema::Schema s(
      {schema::nested("cp_range", FlatVoltageSchema::declaration()).required()},
      {.post_load = {cp_range_by_state},
       .schema_validators = {
           [](const Json& data, const Context&) { validate_no_gaps_or_overlaps(data); }}});
  return s;
}

const schema::Schema& PowerDeratingFieldSchema::declaration() {
  static const schema::Schema s(
      {schema::floating("min_power").required().validate(schema::range(0, nullptr)),
       schema::floating("max_power").required().validate(schema::range(0, nullptr)),
       schema::floating("min_temp").required(), schema::floating("max_temp").required()},
      {.schema_validators = {validate_ranges}});
  return s;
}

const schema::Schema& PowerDeratingSchema::declaration() {
  static const schema::Schema s(
      {schema::nested("power_derating", PowerDeratingFieldSchema::declaration()).required()});
  return s;
}

const schema::Schema& EvccIdWhitelistFieldSchema::declaration() {
  static const schema::Schema s(
      {schema::string("evcc_id").required().validate(schema::regexp("^[A-Fa-f0-9]{1,16}$")),
       schema::string("desc").required().validate(schema::length(std::nullopt, 255))});
  return s;
}

const schema::Schema& EvccIdWhitelistSchema::declaration() {
  static const schema::Schema s(
      {schema::list("evcc_id_whitelist",
                    schema::nested("evcc_id_whitelist", EvccIdWhitelistFieldSchema::declaration()))
           .required()},
      {.schema_validators = {validate_unique_evcc_ids}});
  return s;
}

const schema::Schema& MaxSocSchema::declaration() {
  static const schema::Schema s(
      {schema::integer("max_soc").required().validate(schema::range(1, 100))});
  return s;
}

const schema::Schema& AntennaGainSchema::declaration() {
  static const schema::Schema s(
      {schema::integer("antenna_gain").required().allow_none().validate(schema::range(0, 7))});
  return s;
}

const schema::Schema& WifiDisabledSchema::declaration() {
  static const schema::Schema s({schema::boolean("wifi_disabled").required()});
  return s;
}

}  // namespace dcf::morlan::config
