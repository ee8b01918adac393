#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "toolbox/json.hpp"

// The weekly charging timers of the connectors.
namespace dcf::timer {

using Json = toolbox::Json;
// A reading of the station's local wall clock, to the microsecond.
using LocalTime = std::chrono::local_time<std::chrono::microseconds>;

// The present local date and time: the platform clock's wall time in the local zone (TZ, else
// /etc/localtime) as it stands now.
LocalTime local_now();

// Days numbered as ISO 8601 weekdays.
enum class DaysOfWeek : uint8_t {
  MONDAY = 1,
  TUESDAY = 2,
  WEDNESDAY = 3,
  THURSDAY = 4,
  FRIDAY = 5,
  SATURDAY = 6,
  SUNDAY = 7,
};

// The member of a day number; dcf::ValueError "<n> is not a valid DaysOfWeek" outside 1 to 7.
DaysOfWeek to_day_of_week(int64_t number);
inline int to_int(DaysOfWeek day) {
  return static_cast<int>(day);
}

// A time of day (hour 0-23, minute 0-59, second 0-59).
struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  int second = 0;

  bool operator==(const TimeOfDay&) const = default;
  // "08:05:09": the stored form "%H:%M:%S".
  std::string text() const;
  // Reads the stored form: hours, minutes and seconds of one or two digits each, separated by
  // colons, nothing else; dcf::ValueError "time data '<text>' does not match format '%H:%M:%S'"
  // otherwise, also for a value out of range.
  static TimeOfDay parse(std::string_view text);
};

// One weekly charging window: open on each day of `days_of_week` from `start` to `end`, past
// midnight when `end` is earlier than `start`. Only hours and minutes count; seconds are kept.
struct Timer {
  std::vector<DaysOfWeek> days_of_week;  // in the order set; may repeat; empty: no day
  TimeOfDay start;
  TimeOfDay end;

  bool operator==(const Timer&) const = default;

  int hour_start() const { return start.hour; }
  int minute_start() const { return start.minute; }
  int hour_end() const { return end.hour; }
  int minute_end() const { return end.minute; }

  bool is_programmed() const { return !days_of_week.empty(); }
  bool has_day(int day_number) const;
  // Whether the window is open at the present local time (the clock is read once, and not at
  // all without days).
  bool is_timer_active() const;
  // The same at the local time `now`. Both ends are inclusive to the minute: 08:00 to 09:00 is
  // open from 08:00:00 through 09:00:59.999999. A window past midnight is open from today's
  // start when today is programmed, and until today's end when yesterday was programmed.
  bool is_active_at(LocalTime now) const;

  // The stored fields in order: "days_of_week" (the day numbers), "start", "end" (texts).
  Json to_fields() const;
  // A record from exactly those three fields; dcf::ValueError naming what is wrong otherwise.
  static Timer from_fields(const Json& fields);
  // "Timer(days_of_week=[1, 3], start=08:00:00, end=10:30:00)"
  std::string repr() const;
};

}  // namespace dcf::timer
