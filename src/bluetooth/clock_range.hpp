#pragma once

#include <chrono>
#include <cstdint>

// The instants to which the app may set the station's clock.
namespace dcf::morlan::bluetooth {

struct ClockRange {
  std::int64_t first_ms;  // milliseconds since the epoch, both included
  std::int64_t last_ms;
};

// How far beyond the release's build day the clock may be set: longer than a station's service
// life on one release.
inline constexpr std::chrono::years CLOCK_YEARS_AHEAD{20};

// From the start of the release's build day (UTC) to CLOCK_YEARS_AHEAD later, and never beyond
// what the system clock can be set to (platform::check_clock_setting: 2038 on a board whose time_t
// has 32 bits).
// No true present lies before the day the running program was built; an instant outside is a
// phone's clock gone wrong or a value in other units (seconds for milliseconds).
ClockRange clock_range();

}  // namespace dcf::morlan::bluetooth
