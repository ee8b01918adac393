#include "platform/calendar.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/errors.hpp"
#include "tests/fixtures/scoped_tz.hpp"

namespace dcf::platform {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

// The fields as "YYYY-MM-DD HH:MM:SS", the weekday, the day of the year and the zone's name.
std::string text_of(const std::tm& fields) {
  char date[80];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d ", fields.tm_year + 1900,
                fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
  char rest[32];
  const std::size_t n = std::strftime(rest, sizeof rest, "%a %j %Z", &fields);
  return date + std::string(rest, n);
}

// The same on every ABI: the arithmetic is 64-bit whatever time_t is, also on both sides of the
// 32-bit time_t's ends (2038-01-19T03:14:07 and 1901-12-13T20:45:52) and of the unsigned one's.
TEST(Calendar, UtcFieldsAndTheirInstantAgreeOnEveryDateTheFieldsHold) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01 00:00:00 Thu 001 GMT"},
      {-1, "1969-12-31 23:59:59 Wed 365 GMT"},
      {951782400, "2000-02-29 00:00:00 Tue 060 GMT"},
      {2147483647, "2038-01-19 03:14:07 Tue 019 GMT"},
      {2147483648, "2038-01-19 03:14:08 Tue 019 GMT"},
      {2222121600, "2040-06-01 00:00:00 Fri 153 GMT"},
      {4294967296, "2106-02-07 06:28:16 Sun 038 GMT"},
      {-2147483648LL, "1901-12-13 20:45:52 Fri 347 GMT"},
      {-2147483649LL, "1901-12-13 20:45:51 Fri 347 GMT"},
      {253402300799, "9999-12-31 23:59:59 Fri 365 GMT"},
      {-62135596800, "0001-01-01 00:00:00 Mon 001 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::tm fields = utc_fields(sys_seconds(seconds(c.seconds)));
    EXPECT_EQ(text_of(fields), c.text);
    EXPECT_EQ(utc_instant(fields).time_since_epoch().count(), c.seconds);
  }
}

TEST(Calendar, FieldsBeyondTheirRangeCarryIntoTheNextAsTimegmDoes) {
  struct Case {
    int year, month, day, hour, minute, second;
    const char* text;
  };
  const Case cases[] = {
      {2040, 12, 1, 0, 0, 0, "2041-01-01 00:00:00"},      // the thirteenth month
      {2040, -1, 1, 0, 0, 0, "2039-12-01 00:00:00"},      // the month before January
      {2040, 2, 0, 0, 0, 0, "2040-02-29 00:00:00"},       // day 0: the last of the month before
      {2039, 11, 31, 23, 59, 60, "2040-01-01 00:00:00"},  // a leap second's reading
      {2040, 0, 1, 0, -1, 0, "2039-12-31 23:59:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::tm fields{};
    fields.tm_year = c.year - 1900;
    fields.tm_mon = c.month;
    fields.tm_mday = c.day;
    fields.tm_hour = c.hour;
    fields.tm_min = c.minute;
    fields.tm_sec = c.second;
    EXPECT_EQ(text_of(utc_fields(utc_instant(fields))).substr(0, 19), c.text);
  }
}

// Where an instant goes to the system as a time_t it must fit it: beyond it, on a board whose
// time_t has 32 bits, it is refused with the date it was, never wrapped to 1901 or 1969. The
// local zone's rules hold past it on every ABI.
TEST(Calendar, AnInstantBeyondTheSystemsTimeTypeIsRefusedWhereItGoesToTheSystem) {
  const dcf::testing::ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const sys_seconds last{seconds(2147483647)};
  EXPECT_EQ(system_time(last), std::time_t{2147483647});
  EXPECT_EQ(text_of(local_fields(last)), "2038-01-19 04:14:07 Tue 019 CET");
  const sys_seconds after{seconds(2222121600)};  // 2040-06-01T00:00:00Z
  if constexpr (sizeof(std::time_t) < sizeof(std::int64_t)) {
    try {
      system_time(after);
      ADD_FAILURE() << "a date beyond the 32-bit time_t reached the system";
    } catch (const OverflowError& e) {
      EXPECT_STREQ(e.what(),
                   "2040-06-01T00:00:00Z is beyond the dates the system's time type holds "
                   "(1901-12-13T20:45:52Z to 2038-01-19T03:14:07Z)");
    }
  }
  // The zone's rules hold past 2038 on every ABI.
  EXPECT_EQ(text_of(local_fields(after)), "2040-06-01 02:00:00 Fri 153 CEST");
  EXPECT_EQ(text_of(local_or_utc_fields(after)), "2040-06-01 02:00:00 Fri 153 CEST");
}

}  // namespace
}  // namespace dcf::platform
