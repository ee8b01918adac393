#include "platform/calendar.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "platform/errors.hpp"
#include "platform/utc_text.hpp"
#include "platform/wide_clock_layout.hpp"

#ifdef DCF_NARROW_TIME_T
// The local time of 64-bit seconds, which the C library gives every 32-bit ABI.
extern "C" std::tm* __localtime64_r(const std::int64_t* when, std::tm* out) noexcept;
#endif

namespace dcf::platform {
namespace {

using namespace std::chrono;

[[noreturn]] void beyond_time_type(sys_seconds when) {
  std::string text = utc_iso_text(when) + " is beyond the dates the system's time type holds";
  if constexpr (sizeof(std::time_t) < sizeof(std::int64_t)) {
    constexpr auto first = sys_seconds(seconds(std::numeric_limits<std::time_t>::min()));
    constexpr auto last = sys_seconds(seconds(std::numeric_limits<std::time_t>::max()));
    text += " (" + utc_iso_text(first) + " to " + utc_iso_text(last) + ")";
  }
  throw OverflowError(text);
}

}  // namespace

std::string utc_iso_text(sys_seconds when) {
  const std::tm f = utc_fields(when);
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02dZ",
                static_cast<long long>(f.tm_year) + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour,
                f.tm_min, f.tm_sec);
  return text;
}

std::tm utc_fields(sys_seconds when) {
  const sys_days day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{when - day};
  std::tm out{};
  out.tm_year = static_cast<int>(date.year()) - 1900;
  out.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  out.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  out.tm_hour = static_cast<int>(time.hours().count());
  out.tm_min = static_cast<int>(time.minutes().count());
  out.tm_sec = static_cast<int>(time.seconds().count());
  out.tm_wday = static_cast<int>(weekday{day}.c_encoding());
  out.tm_yday = static_cast<int>((day - sys_days{date.year() / January / 1}).count());
  out.tm_zone = "GMT";
  return out;
}

sys_seconds utc_instant(const std::tm& fields) {
  // Months carried into years first, so that the day of the month counts from a real month.
  const std::int64_t months = std::int64_t{fields.tm_year} * 12 + fields.tm_mon;
  const std::int64_t year_of = (months >= 0 ? months : months - 11) / 12;
  const auto month_of = static_cast<unsigned>(months - year_of * 12) + 1;
  const sys_days first = sys_days{year{static_cast<int>(year_of + 1900)} / month{month_of} / 1};
  return first + days{fields.tm_mday - 1} + hours{fields.tm_hour} + minutes{fields.tm_min} +
         seconds{fields.tm_sec};
}

std::time_t system_time(sys_seconds when) {
  const std::int64_t count = when.time_since_epoch().count();
  if (count < std::numeric_limits<std::time_t>::min() ||
      count > std::numeric_limits<std::time_t>::max()) {
    beyond_time_type(when);
  }
  return static_cast<std::time_t>(count);
}

void check_clock_setting(sys_seconds when) {
  system_time(when);
}

std::tm local_fields(sys_seconds when) {
  std::tm out{};
#ifdef DCF_NARROW_TIME_T
  // The C library's 64-bit entry, whose zone rules hold past the 32-bit time_t too.
  const std::int64_t t = when.time_since_epoch().count();
  if (::__localtime64_r(&t, &out) == nullptr) {
    beyond_time_type(when);
  }
#else
  const std::time_t t = system_time(when);
  if (::localtime_r(&t, &out) == nullptr) {
    beyond_time_type(when);
  }
#endif
  return out;
}

std::tm local_or_utc_fields(sys_seconds when) {
  try {
    return local_fields(when);
  } catch (const OverflowError&) {
    return utc_fields(when);
  }
}

}  // namespace dcf::platform
