#pragma once

#include <chrono>
#include <string>

// The instants to which the station's clock may be set, on every road that sets it (the central
// system's answers, the phone's app).
namespace dcf::platform {

// How far beyond the release's build day the clock may be set: longer than a station's service
// life on one release.
inline constexpr std::chrono::years CLOCK_YEARS_AHEAD{20};

struct ClockWindow {
  std::chrono::sys_seconds first;  // both whole seconds included
  std::chrono::sys_seconds last;
};

// From the start of the release's build day (UTC) to CLOCK_YEARS_AHEAD later, and never beyond
// the last second that the system's time type holds (LAST_SYSTEM_SECOND: 2038 on a board whose
// time_t has 32 bits). No true present lies before the day the running program was built: an
// instant before is a clock gone wrong (a central system that has not synchronised answers
// 1970), or a value in other units.
ClockWindow clock_window();

// Where a second lies against the window (a fraction of a second counts with its second).
enum class ClockPlace { before, within, after };
ClockPlace clock_place(std::chrono::sys_seconds second);

// "YYYY-MM-DDTHH:MM:SSZ to YYYY-MM-DDTHH:MM:SSZ", for the refusals of every road.
std::string clock_window_text();

}  // namespace dcf::platform
