#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/evse/comm_module/v2g_parameters.hpp"
#include "src/evse/whitebeet/codec.hpp"

// The argument records of the V2G commands. Keys that may be absent are std::optional; the
// types leave only the checks of range and length to the commands.
namespace dcf::evse::whitebeet {

// The answer to the car's certificate installation or update request.
struct CertificateResponse {
  int status = 0;                 // 0, 1 or 2
  std::vector<int> exi_response;  // at most 6000 bytes (0 to 255)
};

// The charger's metering receipt request.
struct MeterReceipt {
  std::string meter_id;  // at most 32 characters
  std::optional<std::uint64_t> meter_reading;
  std::optional<std::vector<int>> meter_reading_signature;  // at most 64 bytes (0 to 255)
  std::optional<int> meter_status;                          // 0 to 65535
  std::optional<std::uint64_t> meter_timestamp;
};

// A tolerance may be an integer or a (value, exponent) pair, not a real number.
using ToleranceInput = std::variant<std::int64_t, std::pair<std::int64_t, std::int64_t>>;

// The charger's DC limits, sent once per session.
struct DcLimits {
  int isolation_level = 0;  // 0 to 3
  ExponentialInput min_voltage = std::int64_t{0};
  ExponentialInput min_current = std::int64_t{0};
  ExponentialInput max_voltage = std::int64_t{0};
  ExponentialInput max_current = std::int64_t{0};
  ExponentialInput max_power = std::int64_t{0};
  std::optional<ToleranceInput> current_regulation_tolerance;
  ExponentialInput peak_current_ripple = std::int64_t{0};
  int status = 1;  // 0 to 5
};

// The running update of a DC session.
struct DcUpdate {
  int isolation_level = 0;  // 0 to 3
  ExponentialInput present_voltage = std::int64_t{0};
  ExponentialInput present_current = std::int64_t{0};
  ExponentialInput max_voltage = std::int64_t{0};
  ExponentialInput max_current = std::int64_t{0};
  ExponentialInput max_power = std::int64_t{0};
  int status = 1;  // 0 to 5
};

// The DC parameters as the module reads them back.
struct DcParametersReadBack {
  std::uint64_t code;
  std::uint64_t isolation_level;
  PhysicalValue min_voltage;
  PhysicalValue min_current;
  PhysicalValue max_voltage;
  PhysicalValue max_current;
  PhysicalValue max_power;
  std::optional<PhysicalValue> current_regulation_tolerance;
  PhysicalValue peak_current_ripple;
  std::optional<PhysicalValue> present_voltage;
  std::optional<PhysicalValue> present_current;
  std::uint64_t status;
  bool operator==(const DcParametersReadBack&) const = default;
};

// The charger's AC parameters, set once for a session.
struct AcParameters {
  bool rcd_status = false;
  ExponentialInput nominal_voltage = std::int64_t{0};
  ExponentialInput max_current = std::int64_t{0};
};

// The AC values refreshed while charging; the maximum current is an integer or a pair.
struct AcUpdate {
  bool rcd_status = false;
  std::optional<ToleranceInput> max_current;
};

// What the charger offers, sent once per session: the EVSE ids at most 32 (DIN) and 38 (ISO)
// characters, 1 or 2 protocol and payment codes, 1 to 6 energy transfer modes (0 to 255 each).
using EvseConfiguration = comm_module::EvseConfiguration;

// The configuration as the module reads it back. The certificate flags are there only when the
// payment methods include the code 1.
struct EvseConfigurationReadBack {
  std::vector<std::uint8_t> code;  // the status byte
  std::string evse_id_din;
  std::string evse_id_iso;
  std::vector<std::uint8_t> evse_protocols;
  std::vector<std::uint8_t> evse_payment_method;
  std::optional<bool> evse_certification_installation_support;
  std::optional<bool> evse_certification_update_support;
  std::vector<std::uint8_t> evse_energy_transfer_mode;
  bool operator==(const EvseConfigurationReadBack&) const = default;
};

// The two read-back answers' readers, over the answer's payload (status byte first) of which
// `length` bytes count: comm_module::Warning "Less payload than expected!" for a short one,
// dcf::ValueError for an id that is not UTF-8, dcf::OverflowError for a value whose power of ten
// makes it a whole number beyond 64 bits; bytes after the last field are ignored.
EvseConfigurationReadBack read_configuration(ByteView payload, std::size_t length);
DcParametersReadBack read_dc_parameters(ByteView payload, std::size_t length);

}  // namespace dcf::evse::whitebeet
