#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "toolbox/errors.hpp"
#include "toolbox/text.hpp"

using namespace dcf::toolbox;

namespace {

using Views = std::vector<std::string_view>;

TEST(Text, StripUsesTheWhiteSpaceOfTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \t\n", "a b"},
      {"\v\f\r\x1c\x1fx\x1e", "x"},
      {"\xc2\xa0x\xe3\x80\x80\xc2\x85", "x"},
      {"é ", "é"},
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // a zero-width space is not white space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [text, stripped] : cases) {
    EXPECT_EQ(strip(text), stripped) << text;
  }
  EXPECT_EQ(lstrip(" a "), "a ");
  EXPECT_EQ(rstrip(" a\xe2\x80\x83"), " a");
}

TEST(Text, SplitOnWhiteSpace) {
  EXPECT_EQ(split_whitespace("  eth0  up\t10.0.0.1\n"), (Views{"eth0", "up", "10.0.0.1"}));
  EXPECT_EQ(split_whitespace("a\xc2\xa0"
                             "b"),
            (Views{"a", "b"}));
  EXPECT_EQ(split_whitespace(" \n "), Views{});
  EXPECT_EQ(split_whitespace(""), Views{});
}

TEST(Text, SplitLines) {
  const std::pair<std::string, Views> cases[] = {
      {"a\nb\r\nc\rd", {"a", "b", "c", "d"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}},
      {"", {}},
      {"a\vb\fc\x1c"
       "d\x1d"
       "e\x1e"
       "f",
       {"a", "b", "c", "d", "e", "f"}},
      {"a\xc2\x85"
       "b\xe2\x80\xa8"
       "c\xe2\x80\xa9",
       {"a", "b", "c"}},
      {"a\r\r\nb", {"a", "", "b"}},
  };
  for (const auto& [text, lines] : cases) {
    EXPECT_EQ(splitlines(text), lines) << text;
  }
}

TEST(Text, ParseInt) {
  const std::pair<std::string, int64_t> accepted[] = {
      {"5", 5},  {" -12 ", -12},
      {"+7", 7}, {"\t1_000\n", 1000},
      {"05", 5}, {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& [text, value] : accepted) {
    EXPECT_EQ(parse_int(text), value) << text;
  }
  for (const std::string text : {"", " ", "x", "1.5", "1__0", "_1", "1_", "- 1", "0x10", "5 5"}) {
    EXPECT_THROW(parse_int(text), dcf::ValueError) << text;
  }
  try {
    parse_int(" it's ");
    FAIL();
  } catch (const dcf::ValueError& e) {
    EXPECT_STREQ(e.what(), R"(invalid literal for int() with base 10: " it's ")");
  }
  try {
    parse_int("9223372036854775808");
    FAIL();
  } catch (const dcf::ValueError& e) {
    EXPECT_STREQ(e.what(), "int too large to convert: '9223372036854775808'");
  }
}

TEST(Text, ParseFloat) {
  const std::pair<std::string, double> accepted[] = {
      {"2.5", 2.5},        {" 2.5 ", 2.5},    {"1e5", 1e5},        {"-1E-3", -1e-3},
      {".5", 0.5},         {"5.", 5.0},       {"1_000.5", 1000.5}, {"+3", 3.0},
      {"1e400", INFINITY}, {"-1e-400", -0.0}, {"-inf", -INFINITY}, {"Infinity", INFINITY},
      {"+INF", INFINITY},
  };
  for (const auto& [text, value] : accepted) {
    const double parsed = parse_float(text);
    EXPECT_EQ(parsed, value) << text;
    EXPECT_EQ(std::signbit(parsed), std::signbit(value)) << text;
  }
  EXPECT_TRUE(std::isnan(parse_float(" NaN ")));
  EXPECT_TRUE(std::isnan(parse_float("-nan")));
  for (const std::string text :
       {"", "abc", "1e", "e5", ".", "1_.5", "1._5", "infinit", "1.5x", "--1", "0x1p3", "1,5"}) {
    EXPECT_THROW(parse_float(text), dcf::ValueError) << text;
  }
  try {
    parse_float("x");
    FAIL();
  } catch (const dcf::ValueError& e) {
    EXPECT_STREQ(e.what(), "could not convert string to float: 'x'");
  }
}

TEST(Text, JoinAndCase) {
  EXPECT_EQ(join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join(Views{}, ","), "");
  EXPECT_EQ(lower("AbC-é"), "abc-é");
  EXPECT_EQ(upper("AbC-é"), "ABC-é");
}

}  // namespace
