#include "platform/clock_window.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/calendar.hpp"
#include "platform/utc_text.hpp"

namespace dcf::platform {

namespace {

using namespace std::chrono;

// "YYYY-MM-DD" as a day.
year_month_day day_of(const char* text) {
  int y = 0;
  unsigned m = 0;
  unsigned d = 0;
  char rest = 0;
  if (std::sscanf(text, "%4d-%2u-%2u%c", &y, &m, &d, &rest) == 3) {
    const year_month_day ymd{year{y}, month{m}, day{d}};
    if (ymd.ok()) {
      return ymd;
    }
  }
  throw std::logic_error(std::string("the build date is no day: ") + text);
}

}  // namespace

ClockWindow clock_window() {
  static const ClockWindow window = [] {
    const year_month_day built = day_of(DCF_BUILD_DATE);
    year_month_day last = built + CLOCK_YEARS_AHEAD;
    if (!last.ok()) {
      last = last.year() / last.month() / std::chrono::last;  // a 29 February
    }
    return ClockWindow{sys_days{built}, std::min(sys_seconds{sys_days{last}}, LAST_SYSTEM_SECOND)};
  }();
  return window;
}

ClockPlace clock_place(sys_seconds second) {
  const ClockWindow window = clock_window();
  if (second < window.first) {
    return ClockPlace::before;
  }
  return second > window.last ? ClockPlace::after : ClockPlace::within;
}

std::string clock_window_text() {
  const ClockWindow window = clock_window();
  return utc_iso_text(window.first) + " to " + utc_iso_text(window.last);
}

}  // namespace dcf::platform
