#include "sim/comm_module/car_notifications.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace dcf::sim::car {
namespace {

void u8(Bytes& out, std::uint8_t value) {
  out.push_back(value);
}
void u16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}
void u32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}
void bytes(Bytes& out, const Bytes& value) {
  out.insert(out.end(), value.begin(), value.end());
}
void u8_counted(Bytes& out, const Bytes& value) {
  if (value.size() > 255) {
    throw std::invalid_argument("a one-byte count holds at most 255 bytes");
  }
  u8(out, static_cast<std::uint8_t>(value.size()));
  bytes(out, value);
}

template <typename T, typename Write>
void optional_field(Bytes& out, const std::optional<T>& value, Write write) {
  out.push_back(value ? 0x01 : 0x00);
  if (value) {
    write(*value);
  }
}

void field(Bytes& out, std::int64_t mantissa, int power) {
  u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(mantissa)));
  out.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(power)));
}

}  // namespace

void append_value(Bytes& out, const n::Value& value) {
  constexpr std::int64_t LOW = std::numeric_limits<std::int16_t>::min();
  constexpr std::int64_t HIGH = std::numeric_limits<std::int16_t>::max();
  if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    std::int64_t mantissa = *integer;
    int power = 0;
    while ((mantissa < LOW || mantissa > HIGH) && mantissa % 10 == 0 && power < 127) {
      mantissa /= 10;
      ++power;
    }
    if (mantissa < LOW || mantissa > HIGH) {
      throw std::invalid_argument("value has no 16-bit mantissa");
    }
    field(out, mantissa, power);
    return;
  }
  // The first negative power whose mantissa reads back as exactly this double.
  const double real = std::get<double>(value);
  for (int power = 1; power <= 30; ++power) {
    const double mantissa = std::round(real * std::pow(10.0, power));
    const double tenth_power = std::strtod(("1e-" + std::to_string(power)).c_str(), nullptr);
    if (mantissa >= LOW && mantissa <= HIGH && mantissa * tenth_power == real) {
      field(out, static_cast<std::int64_t>(mantissa), -power);
      return;
    }
  }
  throw std::invalid_argument("value has no 16-bit mantissa with a negative power");
}

Bytes encode(const n::SessionStarted& record) {
  Bytes out;
  out.reserve(2 + record.session_id.size() + record.evcc_id.size());
  u8(out, record.protocol);
  bytes(out, record.session_id);
  u8_counted(out, record.evcc_id);
  return out;
}

Bytes encode(const n::PaymentSelected& record) {
  Bytes out;
  u8(out, record.selected_payment_method);
  if (record.selected_payment_method == 1) {
    u8_counted(out, record.contract_certificate.value_or(Bytes{}));
    u8_counted(out, record.mo_sub_ca1.value_or(Bytes{}));
    u8_counted(out, record.mo_sub_ca2.value_or(Bytes{}));
    const std::string emaid = record.emaid.value_or("");
    u8_counted(out, Bytes(emaid.begin(), emaid.end()));
  }
  return out;
}

Bytes encode(const n::AuthorizationStatusRequested& record) {
  Bytes out;
  u32(out, record.timeout);
  return out;
}

Bytes encode(const n::EnergyTransferModeSelected& record) {
  Bytes out;
  const auto value = [&](const n::Value& v) { append_value(out, v); };
  optional_field(out, record.departure_time, [&](std::uint32_t v) { u32(out, v); });
  optional_field(out, record.energy_request, value);
  value(record.max_voltage);
  optional_field(out, record.min_current, value);
  value(record.max_current);
  optional_field(out, record.max_power, value);
  u8(out, record.selected_energy_transfer_mode);
  value(record.energy_capacity);
  optional_field(out, record.full_soc, [&](std::uint8_t v) { u8(out, v); });
  optional_field(out, record.bulk_soc, [&](std::uint8_t v) { u8(out, v); });
  u8(out, record.ready ? 0x01 : 0x00);
  u8(out, record.error_code);
  u8(out, record.soc);
  return out;
}

Bytes encode(const n::SchedulesRequested& record) {
  Bytes out;
  u32(out, record.timeout);
  u16(out, record.max_entries);
  return out;
}

Bytes encode(const n::DCChargeParametersChanged& record) {
  Bytes out;
  const auto value = [&](const n::Value& v) { append_value(out, v); };
  value(record.max_voltage);
  value(record.max_current);
  optional_field(out, record.max_power, value);
  u8(out, record.ready ? 0x01 : 0x00);
  u8(out, record.error_code);
  u8(out, record.soc);
  value(record.target_voltage);
  value(record.target_current);
  optional_field(out, record.full_soc, [&](std::uint8_t v) { u8(out, v); });
  optional_field(out, record.bulk_soc, [&](std::uint8_t v) { u8(out, v); });
  u8(out, record.charging_complete);
  optional_field(out, record.bulk_charging_complete, [&](bool v) { u8(out, v ? 0x01 : 0x00); });
  optional_field(out, record.remaining_time_to_full_soc, value);
  optional_field(out, record.remaining_time_to_bulk_soc, value);
  return out;
}

Bytes encode(const n::ACChargeParametersChanged& record) {
  Bytes out;
  for (const n::Value* v :
       {&record.max_voltage, &record.min_current, &record.max_current, &record.energy_amount}) {
    append_value(out, *v);
  }
  return out;
}

Bytes encode(const n::CableCheckRequested& record) {
  Bytes out;
  u32(out, record.timeout);
  return out;
}

Bytes encode(const n::StartChargingRequested& record) {
  if (record.charging_profiles.size() > 255) {
    throw std::invalid_argument("at most 255 charging-profile entries");
  }
  Bytes out;
  u32(out, record.timeout);
  u16(out, record.schedule_tuple_id);
  u8(out, static_cast<std::uint8_t>(record.charging_profiles.size()));
  for (const n::ChargingProfileEntry& entry : record.charging_profiles) {
    u32(out, entry.start);
    append_value(out, entry.power);
  }
  return out;
}

Bytes encode(const n::StopChargingRequested& record) {
  Bytes out;
  u32(out, record.timeout);
  u8(out, record.renegotiation ? 0x01 : 0x00);
  return out;
}

Bytes encode(const n::SessionStopped& record) {
  return Bytes{record.closure_type};
}
Bytes encode(const n::SessionError& record) {
  return Bytes{record.error_code};
}

Bytes encode(const n::RequestEvseId& record) {
  Bytes out;
  u32(out, record.timeout);
  u8(out, record.format);
  return out;
}

Bytes encode(const n::CertificateRequested& record) {
  if (record.exi_request.size() > 0xFFFF) {
    throw std::invalid_argument("a two-byte count holds at most 65535 bytes");
  }
  Bytes out;
  u8(out, record.timeout);
  u16(out, static_cast<std::uint16_t>(record.exi_request.size()));
  bytes(out, record.exi_request);
  return out;
}

Bytes encode(const n::MeteringReceiptStatus& record) {
  return Bytes{static_cast<std::uint8_t>(record.status ? 0x01 : 0x00)};
}

void send(CommModuleModel& module, std::uint8_t sub_id, Bytes payload) {
  module.inject_frame(0x27, sub_id, 0xFF, std::move(payload));
}

}  // namespace dcf::sim::car
