#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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
