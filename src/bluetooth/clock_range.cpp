#include "src/bluetooth/clock_range.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

#include "platform/calendar.hpp"

namespace dcf::morlan::bluetooth {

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

std::int64_t ms_of(sys_days d) {
  return duration_cast<milliseconds>(d.time_since_epoch()).count();
}

}  // namespace

ClockRange clock_range() {
  static const ClockRange range = [] {
    const year_month_day built = day_of(DCF_BUILD_DATE);
    year_month_day last = built + CLOCK_YEARS_AHEAD;
    if (!last.ok()) {
      last = last.year() / last.month() / std::chrono::last;  // a 29 February
    }
    std::int64_t last_ms = ms_of(sys_days{last});
    if constexpr (sizeof(std::time_t) < sizeof(std::int64_t)) {
      const std::int64_t largest_second = platform::LAST_SYSTEM_SECOND.time_since_epoch().count();
      last_ms = std::min(last_ms, largest_second * 1000 + 999);
    }
    return ClockRange{ms_of(sys_days{built}), last_ms};
  }();
  return range;
}

}  // namespace dcf::morlan::bluetooth
