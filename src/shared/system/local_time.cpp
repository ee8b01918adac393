#include "system/local_time.hpp"

#include <ctime>

#include <fmt/format.h>

#include "platform/calendar.hpp"
#include "platform/clock.hpp"

namespace dcf::system {

namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::microseconds;
using std::chrono::seconds;

struct Fields {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<microseconds> time;
};

Fields split(LocalTime when) {
  const auto day = floor<days>(when);
  return {std::chrono::year_month_day(day), std::chrono::hh_mm_ss<microseconds>(when - day)};
}

// Digits [at, at + count) of `text` as a number; -1 when one is not a digit.
int digits(std::string_view text, size_t at, size_t count) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return -1;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

LocalTime local_now() {
  const auto now = platform::clock().system_now();
  const auto micros = floor<microseconds>(now.time_since_epoch());
  const auto whole = floor<seconds>(micros);
  const std::tm tm = platform::local_fields(std::chrono::sys_seconds(whole));
  const std::chrono::local_days day{std::chrono::year(tm.tm_year + 1900) /
                                    std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)) /
                                    std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
  return LocalTime(day) + std::chrono::hours(tm.tm_hour) + std::chrono::minutes(tm.tm_min) +
         seconds(tm.tm_sec) + (micros - whole);
}

std::string format_local(LocalTime when) {
  const auto [date, time] = split(when);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", int(date.year()),
                     unsigned(date.month()), unsigned(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

std::string format_local_default(LocalTime when) {
  const auto [date, time] = split(when);
  std::string text = format_local(when);
  if (time.subseconds().count() != 0) {
    text += fmt::format(".{:06d}", time.subseconds().count());
  }
  return text;
}

std::string format_local_day_first(LocalTime when) {
  const auto [date, time] = split(when);
  return fmt::format("{:02d}-{:02d}-{:04d} {:02d}:{:02d}:{:02d}", unsigned(date.day()),
                     unsigned(date.month()), int(date.year()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

std::optional<LocalTime> parse_local(std::string_view text) {
  // YYYY-MM-DD HH:MM:SS
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const int year = digits(text, 0, 4);
  const int month = digits(text, 5, 2);
  const int day = digits(text, 8, 2);
  const int hour = digits(text, 11, 2);
  const int minute = digits(text, 14, 2);
  const int second = digits(text, 17, 2);
  if (year < 1 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) {
    return std::nullopt;
  }
  return LocalTime(std::chrono::local_days(date)) + std::chrono::hours(hour) +
         std::chrono::minutes(minute) + seconds(second);
}

std::optional<seconds> parse_time_of_day(std::string_view text) {
  int parts[3];
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = at;
    while (end < text.size() && end - at < 2 && text[end] >= '0' && text[end] <= '9') {
      ++end;
    }
    if (end == at) {
      return std::nullopt;
    }
    parts[i] = digits(text, at, end - at);
    at = end;
    if (i < 2) {
      if (at >= text.size() || text[at] != ':') {
        return std::nullopt;
      }
      ++at;
    }
  }
  if (at != text.size() || parts[0] > 23 || parts[1] > 59 || parts[2] > 59) {
    return std::nullopt;
  }
  return std::chrono::hours(parts[0]) + std::chrono::minutes(parts[1]) + seconds(parts[2]);
}

}  // namespace dcf::system
