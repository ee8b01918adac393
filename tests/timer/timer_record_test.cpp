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
      {"previous day programmed too: only today's window", two_nights, jan(5, 3, 0), false},
      {"previous day programmed too: the next morning", two_nights, jan(6, 3, 0), true},
      {"Sunday to Monday", sunday_night, jan(8, 0, 30), true},
      {"Sunday to Monday, after the end", sunday_night, jan(8, 1, 1), false},
      {"Sunday's own early morning", sunday_night, jan(7, 0, 30), false},
  };
  for (const ActivityCase& c : cases) {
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
