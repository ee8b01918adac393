#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/evse/framing/framingapidef.hpp"
#include "src/evse/whitebeet/codec.hpp"

// The records of the car's V2G notifications and their parsers. Each parser reads the whole
// payload in layout order with a reader of its own: comm_module::Warning "Less payload than
// expected!" or "More payload than expected! (read: 3, length: 4)" for a payload of another
// length; nothing is read outside the payload. Optional fields follow a presence byte (0x01:
// present; any other value: absent).
namespace dcf::evse::whitebeet::notifications {

using framing::Bytes;
using framing::ByteView;
using Value = PhysicalValue;

struct SessionStarted {  // 0x80
  std::uint8_t protocol;
  Bytes session_id;  // 8 bytes
  Bytes evcc_id;
  bool operator==(const SessionStarted&) const = default;
};

struct PaymentSelected {  // 0x81; the four strings only for payment method 1
  std::uint8_t selected_payment_method;
  std::optional<Bytes> contract_certificate;
  std::optional<Bytes> mo_sub_ca1;
  std::optional<Bytes> mo_sub_ca2;
  std::optional<std::string> emaid;
  bool operator==(const PaymentSelected&) const = default;
};

struct AuthorizationStatusRequested {  // 0x82
  std::uint32_t timeout;
  bool operator==(const AuthorizationStatusRequested&) const = default;
};

struct EnergyTransferModeSelected {  // 0x83
  std::optional<std::uint32_t> departure_time;
  std::optional<Value> energy_request;
  Value max_voltage;
  std::optional<Value> min_current;
  Value max_current;
  std::optional<Value> max_power;
  std::uint8_t selected_energy_transfer_mode;
  Value energy_capacity;
  std::optional<std::uint8_t> full_soc;
  std::optional<std::uint8_t> bulk_soc;
  bool ready;
  std::uint8_t error_code;
  std::uint8_t soc;
  bool operator==(const EnergyTransferModeSelected&) const = default;
};

struct SchedulesRequested {  // 0x84
  std::uint32_t timeout;
  std::uint16_t max_entries;
  bool operator==(const SchedulesRequested&) const = default;
};

struct DCChargeParametersChanged {  // 0x85
  Value max_voltage;
  Value max_current;
  std::optional<Value> max_power;
  bool ready;
  std::uint8_t error_code;
  std::uint8_t soc;
  Value target_voltage;  // never negative
  Value target_current;  // never negative
  std::optional<std::uint8_t> full_soc;
  std::optional<std::uint8_t> bulk_soc;
  std::uint8_t charging_complete;  // the byte as sent
  std::optional<bool> bulk_charging_complete;
  std::optional<Value> remaining_time_to_full_soc;
  std::optional<Value> remaining_time_to_bulk_soc;
  bool operator==(const DCChargeParametersChanged&) const = default;
};

struct ACChargeParametersChanged {
  Value max_voltage;
  Value min_current;
  Value max_current;
  Value energy_amount;
  bool operator==(const ACChargeParametersChanged&) const = default;
};

struct CableCheckRequested {  // 0x87
  std::uint32_t timeout;
  bool operator==(const CableCheckRequested&) const = default;
};

struct ChargingProfileEntry {
  std::uint32_t start;
  Value power;
  bool operator==(const ChargingProfileEntry&) const = default;
};

struct StartChargingRequested {  // 0x89
  std::uint32_t timeout;
  std::uint16_t schedule_tuple_id;
  std::vector<ChargingProfileEntry> charging_profiles;
  bool operator==(const StartChargingRequested&) const = default;
};

struct StopChargingRequested {  // 0x8A
  std::uint32_t timeout;
  bool renegotiation;
  bool operator==(const StopChargingRequested&) const = default;
};

struct SessionStopped {  // 0x8C
  std::uint8_t closure_type;
  bool operator==(const SessionStopped&) const = default;
};

struct SessionError {  // 0x8E
  std::uint8_t error_code;
  bool operator==(const SessionError&) const = default;
};

struct RequestEvseId {
  std::uint32_t timeout;
  std::uint8_t format;
  bool operator==(const RequestEvseId&) const = default;
};

struct CertificateRequested {  // installation and update
  std::uint8_t timeout;
  Bytes exi_request;
  bool operator==(const CertificateRequested&) const = default;
};

struct MeteringReceiptStatus {
  bool status;
  bool operator==(const MeteringReceiptStatus&) const = default;
};

SessionStarted parse_session_started(ByteView data);
// emaid through the strict UTF-8 check (dcf::ValueError).
PaymentSelected parse_payment_selected(ByteView data);
AuthorizationStatusRequested parse_authorization_status_requested(ByteView data);
EnergyTransferModeSelected parse_energy_transfer_mode_selected(ByteView data);
SchedulesRequested parse_schedules_requested(ByteView data);
// dcf::ValueError "Invalid target voltage: -0.5" / "Invalid target current: -1" for a negative
// target, as soon as it is read.
DCChargeParametersChanged parse_dc_charge_parameters_changed(ByteView data);
ACChargeParametersChanged parse_ac_charge_parameters_changed(ByteView data);
CableCheckRequested parse_cable_check_requested(ByteView data);
StartChargingRequested parse_start_charging_requested(ByteView data);
StopChargingRequested parse_stop_charging_requested(ByteView data);
SessionStopped parse_session_stopped(ByteView data);
SessionError parse_session_error(ByteView data);
RequestEvseId parse_request_evse_id(ByteView data);
CertificateRequested parse_certificate_requested(ByteView data);
MeteringReceiptStatus parse_metering_receipt_status(ByteView data);

// The printed forms of the records, the keys present in layout order: "{'timeout': 10}",
// "{'max_voltage': 500, 'max_current': 125.5, ...}".
std::string to_text(const AuthorizationStatusRequested& record);
std::string to_text(const EnergyTransferModeSelected& record);
std::string to_text(const SchedulesRequested& record);
std::string to_text(const DCChargeParametersChanged& record);
std::string to_text(const StartChargingRequested& record);
std::string to_text(const StopChargingRequested& record);
std::string to_text(const SessionStopped& record);
// The printed form of a physical value: -1, -0.5, -1e-05.
std::string value_text(const Value& value);

}  // namespace dcf::evse::whitebeet::notifications
