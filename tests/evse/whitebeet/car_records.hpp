#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "sim/comm_module/car_notifications.hpp"
#include "src/evse/whitebeet/v2g_notifications.hpp"

// The station's notification records as the car's: a test sends what it wants parsed through
// the car's own encoders, so a record's bytes come from the car's codec, not the station's.
namespace dcf::evse::whitebeet::testing {

namespace car_side {

namespace n = notifications;
namespace car = sim::car;
using sim::PhysicalValue;

inline PhysicalValue to_car(const n::Value& value) {
  if (const auto* whole = std::get_if<std::int64_t>(&value)) {
    return PhysicalValue::whole(*whole);
  }
  return PhysicalValue::real(std::get<double>(value));
}
inline std::optional<PhysicalValue> to_car(const std::optional<n::Value>& value) {
  return value ? std::optional(to_car(*value)) : std::nullopt;
}
inline car::SessionStarted to_car(const n::SessionStarted& r) {
  return {r.protocol, r.session_id, r.evcc_id};
}
inline car::PaymentSelected to_car(const n::PaymentSelected& r) {
  return {r.selected_payment_method, r.contract_certificate, r.mo_sub_ca1, r.mo_sub_ca2, r.emaid};
}
inline car::AuthorizationRequested to_car(const n::AuthorizationStatusRequested& r) {
  return {r.timeout};
}
inline car::EnergyTransferModeSelected to_car(const n::EnergyTransferModeSelected& r) {
  return {r.departure_time,
          to_car(r.energy_request),
          to_car(r.max_voltage),
          to_car(r.min_current),
          to_car(r.max_current),
          to_car(r.max_power),
          r.selected_energy_transfer_mode,
          to_car(r.energy_capacity),
          r.full_soc,
          r.bulk_soc,
          r.ready,
          r.error_code,
          r.soc};
}
inline car::SchedulesRequested to_car(const n::SchedulesRequested& r) {
  return {r.timeout, r.max_entries};
}
inline car::DcChargeParameters to_car(const n::DCChargeParametersChanged& r) {
  return {to_car(r.max_voltage),
          to_car(r.max_current),
          to_car(r.max_power),
          r.ready,
          r.error_code,
          r.soc,
          to_car(r.target_voltage),
          to_car(r.target_current),
          r.full_soc,
          r.bulk_soc,
          r.charging_complete,
          r.bulk_charging_complete,
          to_car(r.remaining_time_to_full_soc),
          to_car(r.remaining_time_to_bulk_soc)};
}
inline car::AcChargeParameters to_car(const n::ACChargeParametersChanged& r) {
  return {to_car(r.max_voltage), to_car(r.min_current), to_car(r.max_current),
          to_car(r.energy_amount)};
}
inline car::CableCheckRequested to_car(const n::CableCheckRequested& r) {
  return {r.timeout};
}
inline car::StartChargingRequested to_car(const n::StartChargingRequested& r) {
  car::StartChargingRequested record{r.timeout, r.schedule_tuple_id, {}};
  for (const n::ChargingProfileEntry& entry : r.charging_profiles) {
    record.profile.push_back({entry.start, to_car(entry.power)});
  }
  return record;
}
inline car::StopChargingRequested to_car(const n::StopChargingRequested& r) {
  return {r.timeout, r.renegotiation};
}
inline car::SessionStopped to_car(const n::SessionStopped& r) {
  return {r.closure_type};
}
inline car::SessionError to_car(const n::SessionError& r) {
  return {r.error_code};
}
inline car::RequestEvseId to_car(const n::RequestEvseId& r) {
  return {r.timeout, r.format};
}
inline car::CertificateRequested to_car(const n::CertificateRequested& r) {
  return {r.timeout, r.exi_request};
}
inline car::MeteringReceiptStatus to_car(const n::MeteringReceiptStatus& r) {
  return {r.status};
}

}  // namespace car_side

// The payload the car's encoder writes for the record; std::invalid_argument for a record the
// car's layout cannot carry.
template <typename Record>
sim::car::Bytes car_bytes(const Record& record) {
  return sim::car::encode(car_side::to_car(record));
}

}  // namespace dcf::evse::whitebeet::testing
