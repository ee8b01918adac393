#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/comm_module/comm_module_model.hpp"
#include "sim/comm_module/physical_value.hpp"

// The car's side of the V2G dialogue as the module forwards it to the host: one record per
// notification and its encoder, in the layouts of the module's notifications. Multi-byte
// numbers high byte first; an optional field behind a presence byte (01 present, 00 absent); a
// counted field behind its count.
namespace dcf::sim::car {

using Bytes = std::vector<std::uint8_t>;

// The notifications' sub ids on the V2G service.
inline constexpr std::uint8_t SESSION_STARTED = 0x80;
inline constexpr std::uint8_t PAYMENT_SELECTED = 0x81;
inline constexpr std::uint8_t AUTHORIZATION_REQUESTED = 0x82;
inline constexpr std::uint8_t MODE_SELECTED = 0x83;
inline constexpr std::uint8_t SCHEDULES_REQUESTED = 0x84;
inline constexpr std::uint8_t DC_PARAMETERS = 0x85;
inline constexpr std::uint8_t CABLE_CHECK_REQUESTED = 0x87;
inline constexpr std::uint8_t PRE_CHARGE_STARTED = 0x88;
inline constexpr std::uint8_t START_REQUESTED = 0x89;
inline constexpr std::uint8_t STOP_REQUESTED = 0x8A;
inline constexpr std::uint8_t WELDING_STARTED = 0x8B;
inline constexpr std::uint8_t SESSION_STOPPED = 0x8C;
inline constexpr std::uint8_t SESSION_ERROR = 0x8E;

struct SessionStarted {  // protocol, 8-byte session id, counted EVCC id
  std::uint8_t protocol;
  Bytes session_id;
  Bytes evcc_id;
};

struct PaymentSelected {  // the four counted strings only with method 1
  std::uint8_t method;
  std::optional<Bytes> contract_certificate;
  std::optional<Bytes> mo_sub_ca1;
  std::optional<Bytes> mo_sub_ca2;
  std::optional<std::string> emaid;
};

struct AuthorizationRequested {
  std::uint32_t timeout;
};

struct EnergyTransferModeSelected {
  std::optional<std::uint32_t> departure_time;
  std::optional<PhysicalValue> energy_request;
  PhysicalValue max_voltage;
  std::optional<PhysicalValue> min_current;
  PhysicalValue max_current;
  std::optional<PhysicalValue> max_power;
  std::uint8_t mode;
  PhysicalValue energy_capacity;
  std::optional<std::uint8_t> full_soc;
  std::optional<std::uint8_t> bulk_soc;
  bool ready;
  std::uint8_t error_code;
  std::uint8_t soc;
};

struct SchedulesRequested {
  std::uint32_t timeout;
  std::uint16_t max_entries;
};

struct DcChargeParameters {
  PhysicalValue max_voltage;
  PhysicalValue max_current;
  std::optional<PhysicalValue> max_power;
  bool ready;
  std::uint8_t error_code;
  std::uint8_t soc;
  PhysicalValue target_voltage;
  PhysicalValue target_current;
  std::optional<std::uint8_t> full_soc;
  std::optional<std::uint8_t> bulk_soc;
  std::uint8_t charging_complete;
  std::optional<bool> bulk_charging_complete;
  std::optional<PhysicalValue> remaining_time_to_full_soc;
  std::optional<PhysicalValue> remaining_time_to_bulk_soc;
};

struct AcChargeParameters {
  PhysicalValue max_voltage;
  PhysicalValue min_current;
  PhysicalValue max_current;
  PhysicalValue energy_amount;
};

struct CableCheckRequested {
  std::uint32_t timeout;
};

struct ProfileEntry {
  std::uint32_t start;
  PhysicalValue power;
};

struct StartChargingRequested {  // at most 255 profile entries, behind a one-byte count
  std::uint32_t timeout;
  std::uint16_t schedule_tuple_id;
  std::vector<ProfileEntry> profile;
};

struct StopChargingRequested {
  std::uint32_t timeout;
  bool renegotiation;
};

struct SessionStopped {
  std::uint8_t closure_type;
};

struct SessionError {
  std::uint8_t error_code;
};

struct RequestEvseId {
  std::uint32_t timeout;
  std::uint8_t format;
};

struct CertificateRequested {  // the time-out is one byte here; the request behind a 2-byte count
  std::uint8_t timeout;
  Bytes exi_request;
};

struct MeteringReceiptStatus {
  bool status;
};

// std::invalid_argument for a counted field longer than its count can hold.
Bytes encode(const SessionStarted& record);
Bytes encode(const PaymentSelected& record);
Bytes encode(const AuthorizationRequested& record);
Bytes encode(const EnergyTransferModeSelected& record);
Bytes encode(const SchedulesRequested& record);
Bytes encode(const DcChargeParameters& record);
Bytes encode(const AcChargeParameters& record);
Bytes encode(const CableCheckRequested& record);
Bytes encode(const StartChargingRequested& record);
Bytes encode(const StopChargingRequested& record);
Bytes encode(const SessionStopped& record);
Bytes encode(const SessionError& record);
Bytes encode(const RequestEvseId& record);
Bytes encode(const CertificateRequested& record);
Bytes encode(const MeteringReceiptStatus& record);

// Queues the notification (V2G service, request id FF) for the host; from any thread.
void send(CommModuleModel& module, std::uint8_t sub_id, Bytes payload);

}  // namespace dcf::sim::car
