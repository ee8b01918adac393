#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace dcf::evse::whitebeet
