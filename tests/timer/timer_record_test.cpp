#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "tests/timer/local_time.hpp"
#include "timer/timer.hpp"
#include "toolbox/errors.hpp"

namespace dcf::timer {
namespace {

using testing::jan;
using D = DaysOfWeek;

struct ActivityCase {
  const char* what;
  Timer timer;
  LocalTime now;
  bool active;
};

TEST(TimerRecord, ActivityOnTheLocalWallClock) {
  const Timer morning{{D::WEDNESDAY}, {8, 0, 0}, {9, 0, 0}};
  const Timer noon{{D::WEDNESDAY}, {12, 0, 0}, {12, 0, 0}};
  const Timer friday_night{{D::FRIDAY}, {22, 0, 0}, {6, 0, 0}};
  const Timer two_nights{{D::THURSDAY, D::FRIDAY}, {22, 0, 0}, {6, 0, 0}};
  const Timer sunday_night{{D::SUNDAY}, {23, 0, 0}, {1, 0, 0}};
  const ActivityCase cases[] = {
      {"no day, inside the window", {{}, {0, 0, 0}, {23, 59, 0}}, jan(3, 12, 0), false},
      {"before the start minute", morning, jan(3, 7, 59, 59, 999999), false},
      {"first instant of the start minute", morning, jan(3, 8, 0), true},
      {"last second of the end minute", morning, jan(3, 9, 0, 59, 999999), true},
      {"after the end minute", morning, jan(3, 9, 1), false},
      {"a day not programmed", morning, jan(4, 8, 30), false},
      {"start seconds are ignored", {{D::WEDNESDAY}, {8, 0, 45}, {9, 0, 0}}, jan(3, 8, 0, 1), true},
      {"equal start and end: that minute", noon, jan(3, 12, 0, 59), true},
      {"equal start and end: minute before", noon, jan(3, 11, 59, 59), false},
      {"equal start and end: minute after", noon, jan(3, 12, 1), false},
      {"past midnight: before today's start", friday_night, jan(5, 21, 59), false},
      {"past midnight: today's start", friday_night, jan(5, 22, 0), true},
      {"past midnight: before midnight", friday_night, jan(5, 23, 59), true},
      {"past midnight: the next morning", friday_night, jan(6, 3, 0), true},
      {"past midnight: inside the end minute", friday_night, jan(6, 6, 0, 30), true},
      {"past midnight: after the end minute", friday_night, jan(6, 6, 1), false},
      {"past midnight: the morning of the day itself", friday_night, jan(5, 3, 0), false},
      {"previous day programmed too: yesterday's window", two_nights, jan(5, 3, 0), true},
      {"previous day programmed too: the next morning", two_nights, jan(6, 3, 0), true},
      {"Sunday to Monday", sunday_night, jan(8, 0, 30), true},
      {"Sunday to Monday, after the end", sunday_night, jan(8, 1, 1), false},
      {"Sunday's own early morning", sunday_night, jan(7, 0, 30), false},
  };
  for (const ActivityCase& c : cases) {
    EXPECT_EQ(c.timer.is_active_at(c.now), c.active) << c.what;
  }
}

LocalTime on(std::chrono::year_month_day date, int hour, int minute, int second = 0) {
  using namespace std::chrono;
  return local_days{date} + hours{hour} + minutes{minute} + seconds{second};
}

// An overnight window on working days, read on the dates where the calendar turns: the nights of
// every programmed day, the mornings after them, and the days and nights around them that are not
// programmed.
TEST(TimerRecord, OvernightWindowsAcrossMidnightMonthEndsAndTheWeekWrap) {
  using namespace std::chrono;
  const Timer working_nights{
      {D::MONDAY, D::TUESDAY, D::WEDNESDAY, D::THURSDAY, D::FRIDAY}, {22, 0, 0}, {6, 0, 0}};
  const Timer sunday_night{{D::SUNDAY}, {23, 30, 0}, {0, 30, 0}};
  struct Case {
    const char* what;
    const Timer& timer;
    LocalTime now;
    bool active;
  };
  const Case cases[] = {
      // Tuesday 30 to Wednesday 31 January 2024, Wednesday 31 January to Thursday 1 February.
      {"Tuesday 02:00, after Monday's night", working_nights, on(2024y / 1 / 30, 2, 0), true},
      {"Tuesday 06:00:59, the end minute", working_nights, on(2024y / 1 / 30, 6, 0, 59), true},
      {"Tuesday 06:01", working_nights, on(2024y / 1 / 30, 6, 1), false},
      {"Tuesday 21:59", working_nights, on(2024y / 1 / 30, 21, 59), false},
      {"Wednesday 31st 23:59", working_nights, on(2024y / 1 / 31, 23, 59), true},
      {"Thursday 1st February 00:00", working_nights, on(2024y / 2 / 1, 0, 0), true},
      {"Thursday 1st February 05:59", working_nights, on(2024y / 2 / 1, 5, 59), true},
      // Leap day: Thursday 29 February to Friday 1 March 2024.
      {"Thursday 29th February 22:00", working_nights, on(2024y / 2 / 29, 22, 0), true},
      {"Friday 1st March 03:00", working_nights, on(2024y / 3 / 1, 3, 0), true},
      // The year's end: Tuesday 31 December 2024 to Wednesday 1 January 2025.
      {"Wednesday 1st January 04:00", working_nights, on(2025y / 1 / 1, 4, 0), true},
      // Friday's night ends on Saturday; Saturday and Sunday nights are not programmed.
      {"Saturday 02:00, after Friday's night", working_nights, on(2024y / 3 / 2, 2, 0), true},
      {"Saturday 06:01", working_nights, on(2024y / 3 / 2, 6, 1), false},
      {"Saturday 22:30", working_nights, on(2024y / 3 / 2, 22, 30), false},
      {"Sunday 02:00", working_nights, on(2024y / 3 / 3, 2, 0), false},
      {"Sunday 22:30", working_nights, on(2024y / 3 / 3, 22, 30), false},
      {"Monday 02:00, after a free Sunday", working_nights, on(2024y / 3 / 4, 2, 0), false},
      {"Monday 22:00", working_nights, on(2024y / 3 / 4, 22, 0), true},
      // The week's wrap: Sunday 31 March to Monday 1 April 2024.
      {"Sunday 31st March 23:30", sunday_night, on(2024y / 3 / 31, 23, 30), true},
      {"Monday 1st April 00:30", sunday_night, on(2024y / 4 / 1, 0, 30), true},
      {"Monday 1st April 00:31", sunday_night, on(2024y / 4 / 1, 0, 31), false},
      {"Sunday 31st March 00:15, Saturday not programmed", sunday_night, on(2024y / 3 / 31, 0, 15),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.timer.is_active_at(c.now), c.active) << c.what;
  }
}

TEST(TimerRecord, IsTimerActiveReadsThePlatformClockInTheLocalZone) {
  const char* old_tz = ::getenv("TZ");
  const std::optional<std::string> saved =
      old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
  ::setenv("TZ", "EET-2", 1);  // two hours east of UTC, no daylight saving
  ::tzset();
  platform::ManualClock manual;
  platform::ScopedClock scoped(manual);
  // Wednesday 3 January 2024, 06:30 UTC is 08:30 local.
  manual.set_time(1704263400.0);
  const Timer morning{{D::WEDNESDAY}, {8, 0, 0}, {9, 0, 0}};
  EXPECT_TRUE(morning.is_timer_active());
  EXPECT_EQ(local_now(), jan(3, 8, 30));
  manual.advance(3600.0);  // 09:30 local
  EXPECT_FALSE(morning.is_timer_active());
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(TimerRecord, StoredFieldsRoundTripAndRefusals) {
  const Timer t{{D::MONDAY, D::WEDNESDAY}, {7, 5, 9}, {10, 30, 0}};
  const Json fields = t.to_fields();
  EXPECT_EQ(toolbox::dump_json(fields),
            R"({"days_of_week": [1, 3], "start": "07:05:09", "end": "10:30:00"})");
  EXPECT_EQ(Timer::from_fields(fields), t);
  EXPECT_EQ(t.repr(), "Timer(days_of_week=[1, 3], start=07:05:09, end=10:30:00)");
  EXPECT_TRUE(t.is_programmed());
  EXPECT_FALSE(Timer{}.is_programmed());

  // Same days in another order: a different record.
  EXPECT_NE((Timer{{D::WEDNESDAY, D::MONDAY}, {7, 5, 9}, {10, 30, 0}}), t);

  const char* refused[] = {
      R"({"days_of_week": [0], "start": "08:00:00", "end": "09:00:00"})",
      R"({"days_of_week": [8], "start": "08:00:00", "end": "09:00:00"})",
      R"({"days_of_week": ["1"], "start": "08:00:00", "end": "09:00:00"})",
      R"({"days_of_week": 1, "start": "08:00:00", "end": "09:00:00"})",
      R"({"days_of_week": [1], "start": "8:00", "end": "09:00:00"})",
      R"({"days_of_week": [1], "start": "24:00:00", "end": "09:00:00"})",
      R"({"days_of_week": [1], "start": "08:60:00", "end": "09:00:00"})",
      R"({"days_of_week": [1], "start": "08:00:00 ", "end": "09:00:00"})",
      R"({"days_of_week": [1], "start": "080:00:00", "end": "09:00:00"})",
      R"({"days_of_week": [1], "start": 800, "end": "09:00:00"})",
      R"({"days_of_week": [1], "start": "08:00:00"})",
      R"({"days_of_week": [1], "start": "08:00:00", "end": "09:00:00", "x": 1})",
  };
  for (const char* text : refused) {
    EXPECT_THROW(Timer::from_fields(toolbox::parse_json(text)), dcf::ValueError) << text;
  }
  EXPECT_EQ(TimeOfDay::parse("7:5:9"), (TimeOfDay{7, 5, 9}));
  EXPECT_EQ(to_day_of_week(7), D::SUNDAY);
  try {
    to_day_of_week(0);
    ADD_FAILURE();
  } catch (const dcf::ValueError& e) {
    EXPECT_STREQ(e.what(), "0 is not a valid DaysOfWeek");
  }
}

}  // namespace
}  // namespace dcf::timer
