#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "toolbox/json.hpp"

// The fault vocabulary and the record of one fault occurrence, as the fault registry stores it.
namespace dcf::error_reporting {

using Json = toolbox::Json;

// The category of a fault. Stored and exchanged by member name, never by number.
enum class ErrorCode : uint8_t {
  FABRICATION = 1,
  KERNEL,
  METER,
  CPU_TEMP,
  CONTROL_PILOT,
  DRIVER,
  SLAC,
  STM32_ALARM,
  TASK_MONITOR,
  POWER_LOSS,
  RFID,
  LEAK,
};

inline constexpr std::array<std::string_view, 12> ERROR_CODE_NAMES = {
    "FABRICATION", "KERNEL",      "METER",        "CPU_TEMP",   "CONTROL_PILOT", "DRIVER",
    "SLAC",        "STM32_ALARM", "TASK_MONITOR", "POWER_LOSS", "RFID",          "LEAK",
};

// "SLAC"; dcf::ValueError for a value that names no member.
std::string_view error_code_name(ErrorCode code);
// The printed form of log lines: "ErrorCode.SLAC" (the bare number for a value of no member).
std::string error_code_str(ErrorCode code);
// Exact, case-sensitive look-up; dcf::KeyError naming the text when no member has that name.
ErrorCode error_code_from_name(std::string_view name);

// A point in time to the microsecond together with the UTC offset it was written with.
struct Timestamp {
  std::chrono::sys_time<std::chrono::microseconds> instant;
  std::chrono::minutes offset{0};

  // The system clock's current time, in UTC.
  static Timestamp now_utc();
  // YYYY-MM-DDTHH:MM:SS[.ffffff]+HH:MM, the fraction left out when it is zero.
  std::string isoformat() const;
  // Reads that form; the fraction may also have three digits, the offset is required.
  // dcf::ValueError for any other text.
  static Timestamp fromisoformat(std::string_view text);

  bool operator==(const Timestamp&) const = default;
};

// One fault occurrence. A plain value owned by whoever built or read it.
struct ErrorData {
  std::string uuid;
  ErrorCode code;
  std::string message;
  // Absent only for a record read from a stored form without one.
  std::optional<Timestamp> creation_timestamp;
  std::optional<Timestamp> resolution_timestamp;
  bool error_reported = false;
  bool resolution_reported = false;

  // A new, unresolved and unreported record created now.
  ErrorData(std::string uuid, ErrorCode code, std::string message);

  // The stored form: seven text entries in the order uuid, code, error_reported,
  // resolution_reported, creation_timestamp, resolution_timestamp, message. dcf::ValueError for a
  // record without creation time or with a code that is no member.
  Json to_dict() const;
  // Builds a record from a stored form, with values as stored (texts) or decoded by the store
  // codec (flags as booleans). Fails on the first fault met, in the order code, error_reported,
  // resolution_reported, creation_timestamp, resolution_timestamp, then the remaining entries:
  // dcf::KeyError for a missing code or flag or an unknown code name, dcf::ValueError for a
  // flag that is not a boolean or a time that is not ISO 8601, dcf::TypeError for a time that
  // is not text, a missing uuid or message, or an entry of another name.
  static ErrorData from_dict(const Json& data);
  // Stamps the resolution time with the current time in UTC, replacing any earlier one.
  void resolve();
  // ErrorData(uuid='...', code=ErrorCode.SLAC, message='...', creation_timestamp=..., ...)
  std::string repr() const;

  bool operator==(const ErrorData&) const = default;

 private:
  ErrorData() = default;
};

}  // namespace dcf::error_reporting
