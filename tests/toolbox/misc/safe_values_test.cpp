/*
 * Checks helpers that format sizes, pick a minimum or maximum, index a sequence and convert a
 * value, mainly where input is absent, out of range or of the wrong type. The recurring question
 * is which problems give an empty result and which still throw. Minimum, maximum and indexing are
 * tested both on typed C++ values, where absence is an empty optional, and on JSON, where it is
 * null. The small enumeration and record further down serve as conversion targets for safe_cast.
 */
#include "toolbox/misc/safe_values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

namespace dcf::toolbox {
namespace {

TEST(SafeValues, FmtFsize) {
  struct Case {
    double n;
    const char* unit;
    bool append;
    const char* expected;
  };
  // The number of decimals varies from none to two: 2048 / 1024 gives 2, 1536 / 1024 gives 1.5 and
  // 1300 / 1024 = 1.2695 gives 1.27. An unknown unit, including lower-case kb, leaves the number
  // undivided and labels it B.
  const Case cases[] = {
      {512, "B", false, "512"},
      {512, "B", true, "512B"},
      {0, "MB", true, "0MB"},
      {2048, "KB", false, "2"},
      {2048, "KB", true, "2KB"},
      {1536, "KB", false, "1.5"},
      {1300, "KB", false, "1.27"},
      {1034, "KB", false, "1.0"},
      {3.5 * 1048576, "MB", false, "3.5"},
      {5e6, "MB", true, "4.77MB"},
      {1048575, "MB", false, "1.00"},
      {12.5, "B", true, "12.5B"},
      {1023.999, "B", false, "1024.00"},
      {-1536, "KB", false, "-1.5"},
      {1300, "kb", true, "1300B"},
      {1300, "GB", true, "1300B"},
      {1152, "KB", false, "1.12"},  // 1.125 exactly: the tie goes to the even digit
      {-0.0, "B", false, "0"},
      {1e20, "B", false, "100000000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_fsize(c.n, c.unit, c.append), c.expected) << c.n << " " << c.unit;
  }
  // Integers keep their exact digits.
  EXPECT_EQ(fmt_fsize(512), "512");
  // This is 2^53 + 1, which a double cannot hold, so a detour through floating point would change
  // the last digit.
  EXPECT_EQ(fmt_fsize(int64_t{9007199254740993}), "9007199254740993");
  EXPECT_EQ(fmt_fsize(uint32_t{2048}, "KB", true), "2KB");
  EXPECT_THROW(fmt_fsize(std::nan(""), "KB"), ValueError);
  EXPECT_THROW(fmt_fsize(std::numeric_limits<double>::infinity()), Error);
}

TEST(SafeValues, MinAndMaxSkipAbsentValues) {
  using O = std::optional<int>;
  EXPECT_EQ(safe_min<int>({3, std::nullopt, 1}), 1);
  EXPECT_EQ(safe_max<int>({3, std::nullopt, 1}), 3);
  EXPECT_EQ(safe_min<int>({}), std::nullopt);
  EXPECT_EQ(safe_max<int>({O(), O()}), std::nullopt);
  EXPECT_EQ(safe_min<double>({std::nullopt, 7.5}), 7.5);

  // The JSON overloads treat null as the absent value and return null when nothing else is left.
  EXPECT_EQ(safe_min({3, nullptr, 1}), 1);
  EXPECT_EQ(safe_max({3, nullptr, 1}), 3);
  EXPECT_TRUE(safe_min({}).is_null());
  EXPECT_TRUE(safe_max({nullptr, nullptr}).is_null());
  EXPECT_EQ(safe_min({"b", "a"}), "a");
  // Arrays compare element by element as numbers, so 10 beats 2 in the second place.
  EXPECT_EQ(safe_max({Json::array({1, 2}), Json::array({1, 10})}), Json::array({1, 10}));
  // A boolean takes part as a number, with true equal to 1 and therefore above 0.5.
  EXPECT_EQ(safe_min({true, 0.5}), 0.5);
}

TEST(SafeValues, MinAndMaxKeepTheFirstOfEqualValues) {
  Json five_int = 5;
  Json five_float = 5.0;
  // 5 and 5.0 are equal, so the stored number type is what reveals which of the two was kept.
  EXPECT_TRUE(safe_min({five_int, five_float}).is_number_integer());
  EXPECT_TRUE(safe_max({five_int, five_float}).is_number_integer());
  EXPECT_TRUE(safe_min({five_float, five_int}).is_number_float());
  // Integers and floats compare exactly, not through a rounded float.
  Json big = int64_t{9007199254740993};
  // As a double, 2^53 + 1 would round to 2^53 and tie with the other value, and the first one
  // would win.
  EXPECT_EQ(safe_max({9007199254740992.0, big}), big);
  EXPECT_EQ(safe_min({big, 9007199254740992.0}), 9007199254740992.0);
  // The largest unsigned 64-bit number would become -1 if read as signed, and would then tie with
  // the real -1.
  EXPECT_EQ(safe_min({parse_json("18446744073709551615"), -1}), -1);
}

TEST(SafeValues, MinAndMaxOfValuesThatCannotBeCompared) {
  try {
    // The message names the later value first, because each new value is compared against the best
    // one so far.
    safe_min({1, "a"});
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "'<' not supported between instances of 'str' and 'int'");
  }
  try {
    safe_max({Json::object(), 2.5});
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "'>' not supported between instances of 'float' and 'dict'");
  }
}

TEST(SafeValues, GetWithinAndBeyondRange) {
  const std::vector<int> l{10, 20, 30};
  // Negative indexes count from the end: with three elements -1 is the last, -3 the first and -4
  // is out of range.
  const std::pair<std::ptrdiff_t, std::optional<int>> cases[] = {
      {0, 10}, {2, 30}, {-1, 30}, {-3, 10}, {3, std::nullopt}, {-4, std::nullopt},
  };
  for (const auto& [idx, expected] : cases) {
    EXPECT_EQ(safe_get(l, idx), expected) << idx;
  }
  Json list = {1, "two", nullptr};
  EXPECT_EQ(safe_get(list, 1), "two");
  EXPECT_TRUE(safe_get(list, 3).is_null());
  // Text is indexed by character and not by byte; ñ takes two bytes in UTF-8 but counts as one
  // position.
  EXPECT_EQ(safe_get(Json("añb"), 1), "ñ");
  EXPECT_EQ(safe_get(Json("añb"), -1), "b");
  EXPECT_THROW(safe_get(Json(5), 0), TypeError);
  // An object is not a sequence, so the index is taken as a key, and a missing key throws where a
  // list would give null.
  EXPECT_THROW(safe_get(Json::object(), 0), KeyError);
}

enum class RecurrencyKind { Daily, Weekly };

// Look-up of a member by its value, as enumerations do.
RecurrencyKind recurrency_kind(const Json& value) {
  if (value == "Daily") {
    return RecurrencyKind::Daily;
  }
  if (value == "Weekly") {
    return RecurrencyKind::Weekly;
  }
  // Must be a ValueError, since safe_cast lets other error types, such as TypeError, through.
  throw ValueError(dump_json(value) + " is not a valid RecurrencyKind");
}

struct Limit {
  double amps = 0;
  int phases = 3;
};

// A record built from a map's entries; an unknown entry is a type error.
Limit limit_from(const Json& entries) {
  Limit limit;
  for (const auto& [key, value] : entries.items()) {
    if (key == "amps") {
      limit.amps = to_float(value);
    } else if (key == "phases") {
      // Goes through to_int, so the text "1" is accepted as well as a number.
      limit.phases = int(to_int(value));
    } else {
      throw TypeError("Limit.__init__() got an unexpected keyword argument '" + key + "'");
    }
  }
  return limit;
}

TEST(SafeValues, CastTurnsOnlyValueErrorsIntoAbsent) {
  // Null gets no special treatment from safe_cast. It is absent here because recurrency_kind
  // rejects it with a ValueError, whereas to_int throws a TypeError for null, which passes
  // through.
  EXPECT_EQ(safe_cast(Json(nullptr), recurrency_kind), std::nullopt);
  EXPECT_EQ(safe_cast(Json("Weekly"), recurrency_kind), RecurrencyKind::Weekly);
  EXPECT_EQ(safe_cast(Json("Monthly"), recurrency_kind), std::nullopt);

  auto limit = safe_cast(Json{{"amps", 16}, {"phases", "1"}}, limit_from);
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->amps, 16.0);
  EXPECT_EQ(limit->phases, 1);
  EXPECT_THROW(safe_cast(Json{{"volts", 230}}, limit_from), TypeError);

  EXPECT_EQ(safe_cast(Json("5"), to_int), 5);
  EXPECT_EQ(safe_cast(Json(" -7 "), to_int), -7);
  // A number is cut toward zero, but the text "2.5" is not valid integer text and gives no value.
  EXPECT_EQ(safe_cast(Json(7.9), to_int), 7);
  EXPECT_EQ(safe_cast(Json(true), to_int), 1);
  EXPECT_EQ(safe_cast(Json("abc"), to_int), std::nullopt);
  EXPECT_EQ(safe_cast(Json("2.5"), to_int), std::nullopt);
  EXPECT_EQ(safe_cast(Json("2.5"), to_float), 2.5);
  EXPECT_EQ(safe_cast(Json(std::nan("")), to_int), std::nullopt);
  EXPECT_THROW(safe_cast(Json(nullptr), to_int), TypeError);
  EXPECT_THROW(safe_cast(Json::array(), to_float), TypeError);
}

}  // namespace
}  // namespace dcf::toolbox
