#pragma once

#include <chrono>

#include "timer/timer.hpp"

namespace dcf::timer::testing {

// A local date and time of January 2024, which began on a Monday: day 1 is Monday 1st, day 7
// Sunday 7th, day 8 Monday 8th.
inline LocalTime jan(int day, int hour, int minute, int second = 0, int micros = 0) {
  using namespace std::chrono;
  return local_days{year{2024} / January / day} + hours{hour} + minutes{minute} + seconds{second} +
         microseconds{micros};
}

inline Timer timer(std::vector<DaysOfWeek> days, TimeOfDay start, TimeOfDay end) {
  return Timer{std::move(days), start, end};
}

}  // namespace dcf::timer::testing
