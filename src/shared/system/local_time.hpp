#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The board's local wall-clock time without zone, as the reboot protocol stores and compares it.
namespace dcf::system {

using LocalTime = std::chrono::local_time<std::chrono::microseconds>;

// The present local wall-clock time of the platform clock, in the system's time zone (TZ, else
// /etc/localtime).
LocalTime local_now();

// "%Y-%m-%d %H:%M:%S"; the fraction of the second is dropped.
std::string format_local(LocalTime when);
// The same, followed by a point and six digits of microseconds when the fraction is not zero.
std::string format_local_default(LocalTime when);
// "%d-%m-%Y %H:%M:%S".
std::string format_local_day_first(LocalTime when);

// Reads "%Y-%m-%d %H:%M:%S" exactly (four-digit year, two digits for each other field, a valid
// calendar date and time of day); none for any other text.
std::optional<LocalTime> parse_local(std::string_view text);

// A time of day "HH:MM:SS" (one or two digits each, hour below 24, minute and second below 60);
// none for any other text.
std::optional<std::chrono::seconds> parse_time_of_day(std::string_view text);

}  // namespace dcf::system
