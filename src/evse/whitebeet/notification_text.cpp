// The printed forms of the parsed notifications, as the log lines show them.
#include <optional>

#include "src/evse/whitebeet/v2g_notifications.hpp"
#include "toolbox/json.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse::whitebeet::notifications {
namespace {

using toolbox::Json;

Json json_of(const Value& value) {
  if (const auto* whole = std::get_if<std::int64_t>(&value)) {
    return *whole;
  }
  return std::get<double>(value);
}

// Adds the entry only when the value is present.
template <typename T>
void put_present(Json& record, const char* key, const std::optional<T>& value) {
  if (value) {
    record[key] = *value;
  }
}
void put_present(Json& record, const char* key, const std::optional<Value>& value) {
  if (value) {
    record[key] = json_of(*value);
  }
}

}  // namespace

std::string to_text(const AuthorizationStatusRequested& record) {
  return "{'timeout': " + std::to_string(record.timeout) + "}";
}

std::string to_text(const EnergyTransferModeSelected& record) {
  Json out = Json::object();
  put_present(out, "departure_time", record.departure_time);
  put_present(out, "energy_request", record.energy_request);
  out["max_voltage"] = json_of(record.max_voltage);
  put_present(out, "min_current", record.min_current);
  out["max_current"] = json_of(record.max_current);
  put_present(out, "max_power", record.max_power);
  out["selected_energy_transfer_mode"] = record.selected_energy_transfer_mode;
  out["energy_capacity"] = json_of(record.energy_capacity);
  put_present(out, "full_soc", record.full_soc);
  put_present(out, "bulk_soc", record.bulk_soc);
  out["ready"] = record.ready;
  out["error_code"] = record.error_code;
  out["soc"] = record.soc;
  return toolbox::py_repr(out);
}

std::string to_text(const SchedulesRequested& record) {
  return "{'timeout': " + std::to_string(record.timeout) +
         ", 'max_entries': " + std::to_string(record.max_entries) + "}";
}

std::string to_text(const DCChargeParametersChanged& record) {
  Json out = Json::object();
  out["max_voltage"] = json_of(record.max_voltage);
  out["max_current"] = json_of(record.max_current);
  put_present(out, "max_power", record.max_power);
  out["ready"] = record.ready;
  out["error_code"] = record.error_code;
  out["soc"] = record.soc;
  out["target_voltage"] = json_of(record.target_voltage);
  out["target_current"] = json_of(record.target_current);
  put_present(out, "full_soc", record.full_soc);
  put_present(out, "bulk_soc", record.bulk_soc);
  out["charging_complete"] = record.charging_complete;
  put_present(out, "bulk_charging_complete", record.bulk_charging_complete);
  put_present(out, "remaining_time_to_full_soc", record.remaining_time_to_full_soc);
  put_present(out, "remaining_time_to_bulk_soc", record.remaining_time_to_bulk_soc);
  return toolbox::py_repr(out);
}

std::string to_text(const StartChargingRequested& record) {
  Json profiles = Json::array();
  for (const ChargingProfileEntry& entry : record.charging_profiles) {
    profiles.push_back({{"start", entry.start}, {"power", json_of(entry.power)}});
  }
  Json out = Json::object();
  out["timeout"] = record.timeout;
  out["schedule_tuple_id"] = record.schedule_tuple_id;
  out["charging_profiles"] = std::move(profiles);
  return toolbox::py_repr(out);
}

std::string to_text(const StopChargingRequested& record) {
  return "{'timeout': " + std::to_string(record.timeout) +
         ", 'renegotiation': " + (record.renegotiation ? "True" : "False") + "}";
}

std::string to_text(const SessionStopped& record) {
  return "{'closure_type': " + std::to_string(record.closure_type) + "}";
}

}  // namespace dcf::evse::whitebeet::notifications
