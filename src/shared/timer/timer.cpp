#include "timer/timer.hpp"

#include <algorithm>
#include <charconv>

#include "toolbox/errors.hpp"
#include "toolbox/misc/datetime.hpp"

namespace dcf::timer {
namespace {

using namespace std::chrono;

constexpr std::string_view kTimeFormat = "%H:%M:%S";

// Minutes since midnight of a local time.
int minute_of_day(LocalTime now) {
  const auto since_midnight = now - floor<days>(now);
  return static_cast<int>(duration_cast<minutes>(since_midnight).count());
}

int iso_weekday(LocalTime now) {
  return static_cast<int>(weekday(floor<days>(now)).iso_encoding());
}

void append_two_digits(std::string& out, int value) {
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

}  // namespace

LocalTime local_now() {
  return toolbox::local_now().clock;
}

DaysOfWeek to_day_of_week(int64_t number) {
  if (number < 1 || number > 7) {
    throw dcf::ValueError(std::to_string(number) + " is not a valid DaysOfWeek");
  }
  return static_cast<DaysOfWeek>(number);
}

std::string TimeOfDay::text() const {
  std::string out;
  out.reserve(8);
  append_two_digits(out, hour);
  out += ':';
  append_two_digits(out, minute);
  out += ':';
  append_two_digits(out, second);
  return out;
}

TimeOfDay TimeOfDay::parse(std::string_view text) {
  auto refuse = [&] {
    return dcf::ValueError("time data '" + std::string(text) + "' does not match format '" +
                           std::string(kTimeFormat) + "'");
  };
  int parts[3] = {0, 0, 0};
  constexpr int kLimits[3] = {23, 59, 59};
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == end || *at != ':') {
        throw refuse();
      }
      ++at;
    }
    const char* digits_end = at;
    while (digits_end != end && digits_end - at < 2 && *digits_end >= '0' && *digits_end <= '9') {
      ++digits_end;
    }
    if (digits_end == at) {
      throw refuse();
    }
    std::from_chars(at, digits_end, parts[i]);
    if (parts[i] > kLimits[i]) {
      throw refuse();
    }
    at = digits_end;
  }
  if (at != end) {
    throw refuse();
  }
  return {parts[0], parts[1], parts[2]};
}

bool Timer::has_day(int day_number) const {
  return std::any_of(days_of_week.begin(), days_of_week.end(),
                     [day_number](DaysOfWeek day) { return to_int(day) == day_number; });
}

bool Timer::is_timer_active() const {
  if (days_of_week.empty()) {
    return false;
  }
  return is_active_at(local_now());
}

bool Timer::is_active_at(LocalTime now) const {
  if (days_of_week.empty()) {
    return false;
  }
  // Start, end and now share their date, seconds and fractions, so comparing the instants is
  // comparing minutes of the day.
  const int at = minute_of_day(now);
  const int from = hour_start() * 60 + minute_start();
  const int to = hour_end() * 60 + minute_end();
  const int today = iso_weekday(now);
  const int yesterday = today == 1 ? 7 : today - 1;
  if (from > to) {  // past midnight: today's window from its start, yesterday's until its end
    return (has_day(today) && from <= at) || (has_day(yesterday) && at <= to);
  }
  return has_day(today) && from <= at && at <= to;
}

Json Timer::to_fields() const {
  Json days = Json::array();
  for (DaysOfWeek day : days_of_week) {
    days.push_back(to_int(day));
  }
  Json fields = Json::object();
  fields["days_of_week"] = std::move(days);
  fields["start"] = start.text();
  fields["end"] = end.text();
  return fields;
}

Timer Timer::from_fields(const Json& fields) {
  if (!fields.is_object() || fields.size() != 3 || !fields.contains("days_of_week") ||
      !fields.contains("start") || !fields.contains("end")) {
    throw dcf::ValueError("a timer has exactly the fields days_of_week, start and end");
  }
  const Json& days = fields["days_of_week"];
  if (!days.is_array()) {
    throw dcf::ValueError("days_of_week is not a list of day numbers");
  }
  Timer timer;
  timer.days_of_week.reserve(days.size());
  for (const Json& day : days) {
    if (!day.is_number_integer()) {
      throw dcf::ValueError(toolbox::dump_json(day) + " is not a valid DaysOfWeek");
    }
    timer.days_of_week.push_back(to_day_of_week(day.get<int64_t>()));
  }
  for (auto [name, target] : {std::pair{"start", &timer.start}, std::pair{"end", &timer.end}}) {
    const Json& value = fields[name];
    if (!value.is_string()) {
      throw dcf::ValueError(std::string(name) + " is not a time text");
    }
    *target = TimeOfDay::parse(value.get_ref<const std::string&>());
  }
  return timer;
}

std::string Timer::repr() const {
  std::string out = "Timer(days_of_week=[";
  for (size_t i = 0; i < days_of_week.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += std::to_string(to_int(days_of_week[i]));
  }
  out += "], start=" + start.text() + ", end=" + end.text() + ")";
  return out;
}

}  // namespace dcf::timer
