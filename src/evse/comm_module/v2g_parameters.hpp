#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The records the station hands to the communication module during a V2G session.
namespace dcf::evse::comm_module {

// A physical value as the station holds it: a whole number or a decimal, which the module's
// value-and-exponent form encodes apart.
using Quantity = std::variant<std::int64_t, double>;

// The station's identity and capabilities in the high-level communication, in the order the
// configuration request carries them. The codes are the module's one-byte codes.
struct EvseConfiguration {
  std::string evse_id_DIN;
  std::string evse_id_ISO;
  std::vector<int> protocol;
  std::vector<int> payment_method;
  std::vector<int> energy_transfer_mode;
  bool certificate_installation_support = false;
  bool certificate_update_support = false;
};

// The charger's DC limits and status, as sent at the start of a session.
struct DcChargingParameters {
  std::uint8_t isolation_level = 0;  // IsolationLevel code
  Quantity min_voltage;              // V
  Quantity min_current;              // A
  Quantity max_voltage;              // V
  Quantity max_current;              // A
  Quantity max_power;                // W
  Quantity peak_current_ripple;      // A
  std::uint8_t status = 0;           // EvseStatus code
  std::optional<Quantity> current_regulation_tolerance;
};

// The charger's present values and limits, sent again and again while the car charges.
struct DcChargingUpdate {
  std::uint8_t isolation_level = 0;  // IsolationLevel code
  Quantity present_voltage;          // V
  Quantity present_current;          // A
  Quantity max_voltage;              // V
  Quantity max_current;              // A
  Quantity max_power;                // W
  std::uint8_t status = 0;           // EvseStatus code
};

}  // namespace dcf::evse::comm_module
