#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "toolbox/repr.hpp"

using dcf::toolbox::format_float;
using dcf::toolbox::Json;
using dcf::toolbox::py_repr;
using dcf::toolbox::py_repr_str;
using dcf::toolbox::py_str;

namespace {

TEST(PrintedForm, Values) {
  const std::pair<Json, std::string> cases[] = {
      {nullptr, "None"},
      {true, "True"},
      {false, "False"},
      {-5, "-5"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {5.0, "5.0"},
      {0.00001, "1e-05"},
      {1e16, "1e+16"},
      {std::nan(""), "nan"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {"abc", "'abc'"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json::array({1, "a", nullptr, 2.5}), "[1, 'a', None, 2.5]"},
      {{{"default", 20}, {"x", Json::array({true, Json{{"k", "v"}}})}},
       "{'default': 20, 'x': [True, {'k': 'v'}]}"},
      {Json::binary({'a', 'b', 0, '\''}), R"(b"ab\x00'")"},
      {Json::binary({'\t', 0xFF}), R"(b'\t\xff')"},
  };
  for (const auto& [value, printed] : cases) {
    EXPECT_EQ(py_repr(value), printed) << printed;
  }
}

TEST(PrintedForm, TextQuotingAndEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"it's", R"("it's")"},
      {R"(say "hi")", R"('say "hi"')"},
      {R"(both ' and ")", R"('both \' and "')"},
      {R"(a\b)", R"('a\\b')"},
      {"a\nb\r\t", R"('a\nb\r\t')"},
      {std::string("\0\x1b\x7f", 3), R"('\x00\x1b\x7f')"},
      {"é😀", "'é😀'"},
      {"\xc2\xa0\xc2\xad\xe2\x80\xa8\xef\xbb\xbf", R"('\xa0\xad\u2028\ufeff')"},
      {"\xf3\xb0\x80\x80", R"('\U000f0000')"},
      {"a\xff", R"('a\xff')"},
  };
  for (const auto& [text, printed] : cases) {
    EXPECT_EQ(py_repr_str(text), printed) << printed;
  }
}

TEST(PrintedForm, StrShowsTopLevelTextUnquoted) {
  EXPECT_EQ(py_str("it's"), "it's");
  EXPECT_EQ(py_str(Json::array({"it's"})), R"(["it's"])");
  EXPECT_EQ(py_str(3.0), "3.0");
  EXPECT_EQ(format_float(9999999999999998.0), "9999999999999998.0");
  EXPECT_EQ(format_float(std::numeric_limits<double>::infinity()), "inf");
}

// The significant digits of a number text: those before any exponent, without the leading and
// trailing zeros.
std::string significant_digits(const std::string& text) {
  std::string digits;
  for (char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') {
      digits += c;
    }
  }
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) {
    return "";
  }
  return digits.substr(first, digits.find_last_not_of('0') - first + 1);
}

// Over many doubles of every magnitude: the text reads back as the same double, carries the
// shortest round-trip digits (those of the standard library's shortest form) and takes the
// positional form exactly from 1e-4 up to below 1e16.
TEST(FloatText, ShortestRoundTripDigitsInTheRightForm) {
  std::mt19937_64 rng(20261217);
  for (int i = 0; i < 300000; ++i) {
    const uint64_t bits = rng();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    if (i % 2 == 1) {
      value = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 140) - 90);
    }
    if (!std::isfinite(value)) {
      continue;
    }
    const std::string text = format_float(value);
    char shortest[64];
    *std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific).ptr =
        '\0';
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    ASSERT_EQ(significant_digits(text), significant_digits(shortest)) << text << " " << shortest;
    const double magnitude = std::fabs(value);
    const bool positional = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
    ASSERT_EQ(text.find('e') == std::string::npos, positional) << text;
    ASSERT_TRUE(!positional || text.find('.') != std::string::npos) << text;
  }
}

}  // namespace

TEST(PrintedForm, ByteStrings) {
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {{}, "b''"},
      {{0x00, 0x01}, R"(b'\x00\x01')"},
      {{0x01, 'd'}, R"(b'\x01d')"},
      {{'i', 't', '\'', 's'}, R"(b"it's")"},
      {{'\'', '"'}, R"(b'\'"')"},
      {{'\\', '\t', '\n', '\r', 0x7F, 0x80, 0xFF, ' ', '~'}, R"(b'\\\t\n\r\x7f\x80\xff ~')"},
  };
  for (const auto& [bytes, printed] : cases) {
    EXPECT_EQ(dcf::toolbox::py_repr_bytes(bytes), printed) << printed;
  }
}
