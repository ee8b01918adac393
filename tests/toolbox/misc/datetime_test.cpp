/*
 * Pins down how date texts become clock readings in UTC, how those readings move into another
 * zone, and how the ISO form is read and written back. Expected values come from at(), a bare
 * clock reading, or utc_at(), an instant, and are compared with the clock and zone of the
 * resulting DateTime. Tables of texts drive the reading tests. Conversions without a named zone
 * depend on the process's TZ and on the current time, so LocalZone and a manual clock fix both for
 * the length of a test.
 */
#include "toolbox/misc/datetime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/clock.hpp"
#include "toolbox/errors.hpp"

namespace dcf::toolbox {
namespace {

using namespace std::chrono;

local_time<Micros> at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
                      int us = 0) {
  return local_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + Micros{us};
}

struct ReadCase {
  const char* text;
  bool naive;
  local_time<Micros> expected;
};

TEST(DateRead, ReadsIntoUtc) {
  // A seven-digit fraction shows which form took the text: .1234567 comes out as 123450
  // microseconds with an upper-case T, but as 123456 with a lower-case t. An offset is subtracted
  // with its seconds and fraction: 10:00:00 at +02:00:30.5 is 07:59:29.5 UTC.
  const ReadCase cases[] = {
      // designators are refused by the strict reader and taken by the pattern
      {"2024-05-01T10:00:00Z", false, at(2024, 5, 1, 10)},
      {"2024-05-01T10:00:00.123Z", false, at(2024, 5, 1, 10, 0, 0, 123000)},
      {"2024-05-01T10:00:00.1234567Z", false, at(2024, 5, 1, 10, 0, 0, 123450)},
      {"2024-05-01T10:00:00.5z", false, at(2024, 5, 1, 10, 0, 0, 500000)},
      {"2024-05-01T10:00:00.12", false, at(2024, 5, 1, 10, 0, 0, 120000)},
      // strict reading: six fraction digits, any separator, short times
      {"2024-05-01T10:00:00.123456+00:00", false, at(2024, 5, 1, 10, 0, 0, 123456)},
      {"2024-05-01 10:00:00", false, at(2024, 5, 1, 10)},
      {"2024-05-01t10:00:00", false, at(2024, 5, 1, 10)},
      {"2024-05-01", false, at(2024, 5, 1)},
      {"2024-05-01T10", false, at(2024, 5, 1, 10)},
      {"2024-05-01T10:30", false, at(2024, 5, 1, 10, 30)},
      // offsets move the clock to UTC
      {"2024-05-01T10:00:00+02:00", false, at(2024, 5, 1, 8)},
      {"2024-05-01T10:00:00-01:30", false, at(2024, 5, 1, 11, 30)},
      {"2024-05-01T10:00:00.1234567+02:00", false, at(2024, 5, 1, 8, 0, 0, 123450)},
      {"2024-05-01T10:00:00+02:00:30.5", false, at(2024, 5, 1, 7, 59, 29, 500000)},
      {"2024-05-01T10:00:00+02:00:30.000001", false, at(2024, 5, 1, 7, 59, 29, 999999)},
      {"2024-02-29T23:30:00-01:00", false, at(2024, 3, 1, 0, 30)},
      {"2024-05-01T01:00:00+0200", false, at(2024, 5, 1, 1)},  // no such offset: taken as UTC
      {"2024-05-01T10:00:00+02:00", true, at(2024, 5, 1, 8)},
      // the pattern ignores what follows it
      {"2024-05-01T10:00:00,5", true, at(2024, 5, 1, 10, 0, 0, 500000)},
      {"2024-05-01T10:00:00 and more", false, at(2024, 5, 1, 10)},
      {"2024-05-01T10:00:00,123 INFO line", true, at(2024, 5, 1, 10, 0, 0, 123000)},
      // what only the internet form takes: both letters in lower case, a leap second (read as
      // the last second of its minute, also on the last day the years reach)
      {"2024-05-01t10:00:00z", false, at(2024, 5, 1, 10)},
      {"2024-05-01t10:00:00.1234567-01:00", false, at(2024, 5, 1, 11, 0, 0, 123456)},
      {"2016-12-31T23:59:60Z", false, at(2016, 12, 31, 23, 59, 59)},
      {"2016-12-31T23:59:60.5Z", false, at(2016, 12, 31, 23, 59, 59, 500000)},
      {"2017-01-01T00:59:60+01:00", true, at(2016, 12, 31, 23, 59, 59)},
      {"2016-12-31t15:59:60.123-08:00", false, at(2016, 12, 31, 23, 59, 59, 123000)},
      {"9999-12-31T23:59:60Z", false, at(9999, 12, 31, 23, 59, 59)},
  };
  for (const auto& c : cases) {
    DateTime got = safe_str_to_utc(c.text, c.naive);
    EXPECT_EQ(got.clock, c.expected) << c.text;
    // The naive flag strips the zone from the result and leaves the clock alone: 10:00+02:00 reads
    // as 08:00 with or without it.
    EXPECT_EQ(got.zone, c.naive ? std::nullopt : std::optional(FixedZone::utc())) << c.text;
  }
}

TEST(DateRead, UnreadableTextsAllGiveTheSameError) {
  // Some rows are well formed and fail on what their offset does: 0001-01-01 00:30 at +01:00 falls
  // before year 1, 9999-12-31 23:30 at -01:00 falls into year 10000, and 23:59:60 at +01:00 is
  // 22:59:60 UTC, not the end of a UTC day.
  const std::optional<std::string_view> cases[] = {
      std::nullopt,
      "",
      "2024-02-30T10:00:00Z",
      // a leap second only in the last minute of a UTC day, and never the 61st second
      "2016-12-31T23:58:60Z",
      "2016-12-31T22:59:60Z",
      "2016-12-31T23:59:60+01:00",
      "2016-12-31T23:59:61Z",
      "2016-12-31T23:59:60",
      "2024-05-01t10:00:00.z",
      "2024-05-01t10:00:00+24:00",
      "2023-02-29",
      "0000-01-01T10:00:00",
      "2024-05-01T24:00:00Z",
      "2024-05-01T10:60:00",
      "2024-05-01T10:00:60",
      "2024-05-01T10:00:00+24:00",
      "0001-01-01T00:30:00+01:00",
      "9999-12-31T23:30:00-01:00",
      "2024-5-01T10:00:00",
      "2024-05-01T",
      "hello",
  };
  for (const auto& text : cases) {
    try {
      safe_str_to_utc(text);
      // A non-fatal failure lets the remaining rows run; value_or is needed because one row holds
      // no text.
      ADD_FAILURE() << "read: " << text.value_or("<absent>");
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "no valid date format found");
    }
  }
}

// Sets the process's local zone for the life of a scope.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) {
      _old = old;
    }
    ::setenv("TZ", tz, 1);
  }
  // The closing tzset makes the C library take up the restored value, so later tests in the
  // process don't inherit this zone.
  ~LocalZone() {
    if (_old) {
      ::setenv("TZ", _old->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which the destructor must tell apart from a TZ set to an
  // empty string.
  std::optional<std::string> _old;
};

// The rules of Europe/Madrid, written out so the test needs no zone files.
constexpr const char* MADRID = "CET-1CEST,M3.5.0,M10.5.0/3";
// A TZ rule counts its offsets west of UTC, so CET-1 means one hour ahead; CEST, given without an
// offset, is one hour further, hence 2 here.
const FixedZone CEST{hours{2}, "CEST"};
const FixedZone CET{hours{1}, "CET"};

sys_seconds utc_at(int y, unsigned mo, unsigned d, int h) {
  return sys_days{year{y} / mo / d} + hours{h};
}

TEST(DateLocal, LocalZoneFollowsDaylightSavingChanges) {
  LocalZone zone(MADRID);
  EXPECT_EQ(local_zone_at(utc_at(2024, 7, 1, 12)), CEST);
  EXPECT_EQ(local_zone_at(utc_at(2024, 1, 15, 12)), CET);
  // The change of 31 March 2024 at 01:00 UTC.
  EXPECT_EQ(local_zone_at(utc_at(2024, 3, 31, 1) - seconds{1}), CET);
  // A rule that names no hour changes at 02:00 local time. In CET that is 01:00 UTC, so the new
  // offset holds from exactly this second and not from the one before.
  EXPECT_EQ(local_zone_at(utc_at(2024, 3, 31, 1)), CEST);
}

TEST(DateLocal, ConvertUsesTheOffsetInForceAtTheCall) {
  const DateTime naive_noon{at(2024, 5, 1, 12), std::nullopt};
  const DateTime noon_plus_one{at(2024, 5, 1, 12), FixedZone{hours{1}, "+01:00"}};
  // A value without a zone counts as UTC, so 12:00 becomes 14:00; 12:00 at +01:00 is 11:00 UTC and
  // becomes 13:00.
  EXPECT_EQ(convert_utc_to_tz(naive_noon, CEST), (DateTime{at(2024, 5, 1, 14), CEST}));
  EXPECT_EQ(convert_utc_to_tz(noon_plus_one, CEST), (DateTime{at(2024, 5, 1, 13), CEST}));

  LocalZone zone(MADRID);
  // Puts the present in summer time, as seconds since the epoch. The clock is declared before the
  // ScopedClock that refers to it and so outlives it.
  platform::ManualClock summer(double(utc_at(2024, 7, 1, 12).time_since_epoch().count()));
  platform::ScopedClock scoped(summer);
  // A winter value still gets the summer offset of the moment of the call.
  const DateTime winter_noon{at(2024, 1, 15, 12), FixedZone::utc()};
  EXPECT_EQ(convert_utc_to_tz(winter_noon), (DateTime{at(2024, 1, 15, 14), CEST}));
  // Conversion changes the reading and the zone but not the moment; instant() takes a missing zone
  // as UTC too.
  EXPECT_EQ(convert_utc_to_tz(naive_noon).instant(), naive_noon.instant());
}

TEST(DateLocal, ConvertBeyondYear9999Fails) {
  // Two hours after 23:00 would be 01:00 on 1 January 10000.
  const DateTime last{at(9999, 12, 31, 23), FixedZone::utc()};
  EXPECT_THROW(convert_utc_to_tz(last, CEST), ValueError);
}

}  // namespace
}  // namespace dcf::toolbox

namespace dcf::toolbox {
namespace {

TEST(IsoForm, ReadsAndWritesTheClockReadingWithItsOffset) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused
    // Zero for a text without an offset as well as for +00:00; the written text tells the two
    // apart.
    Micros offset;
  };
  // Missing seconds are filled in, and a fraction is written with six digits or, when zero, not at
  // all. Z is refused here although safe_str_to_utc takes it.
  const Case cases[] = {
      {"2024-05-01T10:20:30", "2024-05-01T10:20:30", {}},
      {"2024-05-01", "2024-05-01T00:00:00", {}},
      {"2024-05-01 10:20", "2024-05-01T10:20:00", {}},
      {"2024-05-01T10:20:30.000001", "2024-05-01T10:20:30.000001", {}},
      {"2024-05-01T10:20:30.250", "2024-05-01T10:20:30.250000", {}},
      {"2024-05-01T10:20:30+02:00", "2024-05-01T10:20:30+02:00", hours{2}},
      {"2024-05-01T10:20:30-05:30", "2024-05-01T10:20:30-05:30", -(hours{5} + minutes{30})},
      {"2024-05-01T10:20:30+00:00", "2024-05-01T10:20:30+00:00", {}},
      {"2024-05-01T10:20:30+01:00:15", "2024-05-01T10:20:30+01:00:15", hours{1} + seconds{15}},
      {"2024-13-01", nullptr, {}},
      {"2024-05-01T24:00", nullptr, {}},
      {"2024-05-01T10:20:30Z", nullptr, {}},
      {"2024-05-01T10:20:30+24:00", nullptr, {}},
      {"a1b2c3d4", nullptr, {}},
      {"20240501", nullptr, {}},
  };
  for (const Case& c : cases) {
    const std::optional<DateTime> read = fromisoformat(c.text);
    if (c.written == nullptr) {
      EXPECT_FALSE(read) << c.text;
      continue;
    }
    // Fatal, since the lines below dereference the result.
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(isoformat(*read), c.written);
    EXPECT_EQ(read->zone ? read->zone->offset : Micros{}, c.offset) << c.text;
  }
  // The zone's name is made from its offset: plain UTC for zero, otherwise UTC followed by the
  // signed offset.
  EXPECT_EQ(fromisoformat("2024-05-01T10:20:30+00:00")->zone->name, "UTC");
  EXPECT_EQ(fromisoformat("2024-05-01T10:20:30-05:30")->zone->name, "UTC-05:30");
  EXPECT_EQ(isoformat(*fromisoformat("2024-05-01T10:20:30.500"), ' '),
            "2024-05-01 10:20:30.500000");
}

}  // namespace
}  // namespace dcf::toolbox
