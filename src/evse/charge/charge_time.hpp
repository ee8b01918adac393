#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace dcf::evse {

// A UTC date-time without zone, to the microsecond, as the charge records hold them.
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// The current UTC time of the program's clock.
UtcTime utc_now();

// `time` to the second in `format` (strftime conversions).
std::string format_utc(UtcTime time, const std::string& format);

// The text read back with `format`, taken as UTC. dcf::ValueError "time data '<text>' does not
// match format '<format>'" when the text does not match it entirely.
UtcTime parse_utc(std::string_view text, const std::string& format);

}  // namespace dcf::evse
