#include "src/evse/whitebeet/v2g_notifications.hpp"

#include "src/evse/whitebeet/payload_reader.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::evse::whitebeet::notifications {
namespace {

std::uint8_t u8(PayloadReader& reader) {
  return static_cast<std::uint8_t>(reader.read_int(1));
}
std::uint16_t u16(PayloadReader& reader) {
  return static_cast<std::uint16_t>(reader.read_int(2));
}
std::uint32_t u32(PayloadReader& reader) {
  return static_cast<std::uint32_t>(reader.read_int(4));
}
bool flag(PayloadReader& reader) {
  return reader.read_int(1) == 1;
}
Bytes u8_counted(PayloadReader& reader) {
  return reader.read_bytes(u8(reader));
}

// The optional field behind a presence byte.
template <typename Read>
auto optional_field(PayloadReader& reader, Read read) -> std::optional<decltype(read())> {
  if (reader.read_int(1) != 1) {
    return std::nullopt;
  }
  return read();
}

bool negative(const Value& value) {
  return std::holds_alternative<std::int64_t>(value) ? std::get<std::int64_t>(value) < 0
                                                     : std::get<double>(value) < 0;
}

}  // namespace

std::string value_text(const Value& value) {
  return std::holds_alternative<std::int64_t>(value)
             ? std::to_string(std::get<std::int64_t>(value))
             : toolbox::format_float(std::get<double>(value));
}

SessionStarted parse_session_started(ByteView data) {
  PayloadReader reader(data);
  SessionStarted record{};
  record.protocol = u8(reader);
  record.session_id = reader.read_bytes(8);
  record.evcc_id = u8_counted(reader);
  reader.finalize();
  return record;
}

PaymentSelected parse_payment_selected(ByteView data) {
  PayloadReader reader(data);
  PaymentSelected record{};
  record.selected_payment_method = u8(reader);
  if (record.selected_payment_method == 1) {
    record.contract_certificate = u8_counted(reader);
    record.mo_sub_ca1 = u8_counted(reader);
    record.mo_sub_ca2 = u8_counted(reader);
    const Bytes emaid = u8_counted(reader);
    std::string text(emaid.begin(), emaid.end());
    toolbox::check_utf8(text);
    record.emaid = std::move(text);
  }
  reader.finalize();
  return record;
}

AuthorizationStatusRequested parse_authorization_status_requested(ByteView data) {
  PayloadReader reader(data);
  AuthorizationStatusRequested record{u32(reader)};
  reader.finalize();
  return record;
}

EnergyTransferModeSelected parse_energy_transfer_mode_selected(ByteView data) {
  PayloadReader reader(data);
  EnergyTransferModeSelected record{};
  record.departure_time = optional_field(reader, [&] { return u32(reader); });
  record.energy_request = optional_field(reader, [&] { return reader.read_exponential(); });
  record.max_voltage = reader.read_exponential();
  record.min_current = optional_field(reader, [&] { return reader.read_exponential(); });
  record.max_current = reader.read_exponential();
  record.max_power = optional_field(reader, [&] { return reader.read_exponential(); });
  record.selected_energy_transfer_mode = u8(reader);
  record.energy_capacity = reader.read_exponential();
  record.full_soc = optional_field(reader, [&] { return u8(reader); });
  record.bulk_soc = optional_field(reader, [&] { return u8(reader); });
  record.ready = flag(reader);
  record.error_code = u8(reader);
  record.soc = u8(reader);
  reader.finalize();
  return record;
}

SchedulesRequested parse_schedules_requested(ByteView data) {
  PayloadReader reader(data);
  SchedulesRequested record{};
  record.timeout = u32(reader);
  record.max_entries = u16(reader);
  reader.finalize();
  return record;
}

DCChargeParametersChanged parse_dc_charge_parameters_changed(ByteView data) {
  PayloadReader reader(data);
  DCChargeParametersChanged record{};
  record.max_voltage = reader.read_exponential();
  record.max_current = reader.read_exponential();
  record.max_power = optional_field(reader, [&] { return reader.read_exponential(); });
  record.ready = flag(reader);
  record.error_code = u8(reader);
  record.soc = u8(reader);
  record.target_voltage = reader.read_exponential();
  if (negative(record.target_voltage)) {
    throw dcf::ValueError("Invalid target voltage: " + value_text(record.target_voltage));
  }
  record.target_current = reader.read_exponential();
  if (negative(record.target_current)) {
    throw dcf::ValueError("Invalid target current: " + value_text(record.target_current));
  }
  record.full_soc = optional_field(reader, [&] { return u8(reader); });
  record.bulk_soc = optional_field(reader, [&] { return u8(reader); });
  record.charging_complete = u8(reader);
  record.bulk_charging_complete = optional_field(reader, [&] { return flag(reader); });
  record.remaining_time_to_full_soc =
      optional_field(reader, [&] { return reader.read_exponential(); });
  record.remaining_time_to_bulk_soc =
      optional_field(reader, [&] { return reader.read_exponential(); });
  reader.finalize();
  return record;
}

ACChargeParametersChanged parse_ac_charge_parameters_changed(ByteView data) {
  PayloadReader reader(data);
  ACChargeParametersChanged record{};
  record.max_voltage = reader.read_exponential();
  record.min_current = reader.read_exponential();
  record.max_current = reader.read_exponential();
  record.energy_amount = reader.read_exponential();
  reader.finalize();
  return record;
}

CableCheckRequested parse_cable_check_requested(ByteView data) {
  PayloadReader reader(data);
  CableCheckRequested record{u32(reader)};
  reader.finalize();
  return record;
}

StartChargingRequested parse_start_charging_requested(ByteView data) {
  PayloadReader reader(data);
  StartChargingRequested record{};
  record.timeout = u32(reader);
  record.schedule_tuple_id = u16(reader);
  const std::uint8_t count = u8(reader);
  record.charging_profiles.reserve(count);
  for (std::uint8_t i = 0; i < count; ++i) {
    ChargingProfileEntry entry{};
    entry.start = u32(reader);
    entry.power = reader.read_exponential();
    record.charging_profiles.push_back(entry);
  }
  reader.finalize();
  return record;
}

StopChargingRequested parse_stop_charging_requested(ByteView data) {
  PayloadReader reader(data);
  StopChargingRequested record{};
  record.timeout = u32(reader);
  record.renegotiation = flag(reader);
  reader.finalize();
  return record;
}

SessionStopped parse_session_stopped(ByteView data) {
  PayloadReader reader(data);
  SessionStopped record{u8(reader)};
  reader.finalize();
  return record;
}

SessionError parse_session_error(ByteView data) {
  PayloadReader reader(data);
  SessionError record{u8(reader)};
  reader.finalize();
  return record;
}

RequestEvseId parse_request_evse_id(ByteView data) {
  PayloadReader reader(data);
  RequestEvseId record{};
  record.timeout = u32(reader);
  record.format = u8(reader);
  reader.finalize();
  return record;
}

CertificateRequested parse_certificate_requested(ByteView data) {
  PayloadReader reader(data);
  CertificateRequested record{};
  record.timeout = u8(reader);
  record.exi_request = reader.read_bytes(u16(reader));
  reader.finalize();
  return record;
}

MeteringReceiptStatus parse_metering_receipt_status(ByteView data) {
  PayloadReader reader(data);
  MeteringReceiptStatus record{flag(reader)};
  reader.finalize();
  return record;
}

}  // namespace dcf::evse::whitebeet::notifications
