#pragma once

#include <chrono>
#include <ctime>
#include <limits>

// Calendar fields of instants. The program's own date arithmetic is in 64-bit seconds on every
// ABI, so it is right for every year that the fields hold; only where an instant must go to the
// system (a system call, a setting of the system clock) is it narrowed to time_t, which on a
// 32-bit board ends in 2038: there an instant beyond is refused, never wrapped.
namespace dcf::platform {

// The broken-down UTC time of `when` (every field gmtime_r fills, "GMT" as the zone's name).
std::tm utc_fields(std::chrono::sys_seconds when);

// The instant that broken-down UTC fields denote (tm_year, tm_mon, tm_mday, tm_hour, tm_min,
// tm_sec; a field beyond its range carries into the next, as timegm does).
std::chrono::sys_seconds utc_instant(const std::tm& fields);

// The last second that the system's time type holds: 2038-01-19T03:14:07Z where time_t has 32
// bits.
inline constexpr std::chrono::sys_seconds LAST_SYSTEM_SECOND{
    std::chrono::seconds{std::numeric_limits<std::time_t>::max()}};

// The one bound of every road that sets the system clock (the central system's answers, the
// phone's app): the system's time type must hold `when`, else the kernel's clock would be moved
// past what any later reading of it can give. Throws dcf::OverflowError as system_time does.
void check_clock_setting(std::chrono::sys_seconds when);

// `when` as the system's time_t. Throws dcf::OverflowError "<date> is beyond the dates the
// system's time type holds" (with its first and last date where time_t has 32 bits) when time_t
// cannot hold it.
std::time_t system_time(std::chrono::sys_seconds when);

// The broken-down local time of `when` in the system's zone (TZ, else /etc/localtime, as last
// read by tzset), for every year the fields hold: where time_t has 32 bits through the C
// library's 64-bit entry. Throws dcf::OverflowError when the C library cannot give it.
std::tm local_fields(std::chrono::sys_seconds when);

// The same, or for an instant beyond the system's time type the UTC fields (offset 0, "GMT"):
// for stamps, which must show the right instant rather than fail.
std::tm local_or_utc_fields(std::chrono::sys_seconds when);

}  // namespace dcf::platform
