#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

using dcf::toolbox::dump_json;
using dcf::toolbox::dump_json_compact;
using dcf::toolbox::Json;
using dcf::toolbox::parse_json;
using dcf::toolbox::try_parse_json;

namespace {

struct FloatCase {
  double value;
  const char* text;
};

TEST(JsonWriter, FloatsInShortestRoundTripForm) {
  const double inf = std::numeric_limits<double>::infinity();
  const FloatCase cases[] = {
      {5.0, "5.0"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.00009999, "9.999e-05"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {0.00012345, "0.00012345"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::nan(""), "NaN"},
      {inf, "Infinity"},
      {-inf, "-Infinity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_json(Json(c.value)), c.text) << c.text;
  }
}

TEST(JsonWriter, IntegersStayIntegers) {
  EXPECT_EQ(dump_json(Json(5)), "5");
  EXPECT_EQ(dump_json(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(dump_json(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(dump_json(Json::array({1, 1.0, "1"})), "[1, 1.0, \"1\"]");
}

TEST(JsonWriter, TextEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", R"("abc")"},
      {"é", R"("\u00e9")"},
      {"€", R"("\u20ac")"},
      {"😀", R"("\ud83d\ude00")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
      // Bytes that are not UTF-8 (a stray byte, a cut sequence, an encoded surrogate).
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& [text, json] : cases) {
    EXPECT_EQ(dump_json(Json(text)), json) << json;
  }
}

TEST(JsonWriter, ContainersInInsertionOrderWithBothSeparatorForms) {
  Json doc = Json::object();
  doc["z"] = 1;
  doc["a"] = Json::array({true, nullptr, 2.0, "x"});
  doc["é"] = Json::object();
  doc["m"] = Json::array();
  EXPECT_EQ(dump_json(doc), R"({"z": 1, "a": [true, null, 2.0, "x"], "\u00e9": {}, "m": []})");
  EXPECT_EQ(dump_json_compact(doc), R"({"z":1,"a":[true,null,2.0,"x"],"\u00e9":{},"m":[]})");
}

TEST(JsonWriter, BytesHaveNoJsonFormAndLeaveTheBufferAsItWas) {
  const Json doc = Json::array({1, Json::binary({0x61, 0x62})});
  EXPECT_THROW(dump_json(Json::binary({1})), dcf::TypeError);
  std::string out = "prefix:";
  try {
    dump_json(doc, out);
    FAIL() << "bytes were written";
  } catch (const dcf::TypeError& e) {
    EXPECT_STREQ(e.what(), "Object of type bytes is not JSON serializable");
  }
  EXPECT_EQ(out, "prefix:");
  dump_json(Json(2), out);
  EXPECT_EQ(out, "prefix:2");
}

// Read texts, shown in the writer's form, which tells integers and floats apart.
TEST(JsonReader, AcceptedTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"5", "5"},
      {" \t\r\n5 \n", "5"},
      {"-0", "0"},
      {"5.0", "5.0"},
      {"-0.0", "-0.0"},
      {"1e5", "100000.0"},
      {"1E+2", "100.0"},
      {"2.5e-3", "0.0025"},
      {"1e400", "Infinity"},
      {"-1e400", "-Infinity"},
      {"1e-400", "0.0"},
      {"5e-324", "5e-324"},
      {"NaN", "NaN"},
      {"Infinity", "Infinity"},
      {"-Infinity", "-Infinity"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"true", "true"},
      {"null", "null"},
      {R"("a\u00e9\u00E9\/")", R"("a\u00e9\u00e9/")"},
      {"\"\xc3\xa9\"", R"("\u00e9")"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {R"("\ud800x\udc00")", R"("\ufffdx\ufffd")"},
      {R"("\ud800\u0041")", R"("\ufffdA")"},
      {"[1,\t2 , [] ,{}]", "[1, 2, [], {}]"},
      {R"({"a": 1, "b": 2, "a": {"c": 3}})", R"({"a": {"c": 3}, "b": 2})"},
  };
  for (const auto& [text, written] : cases) {
    EXPECT_EQ(dump_json(parse_json(text)), written) << text;
  }
}

TEST(JsonReader, RefusedTextsWithTheReadersMessage) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"  ", "Expecting value: line 1 column 3 (char 2)"},
      {"abc", "Expecting value: line 1 column 1 (char 0)"},
      {"True", "Expecting value: line 1 column 1 (char 0)"},
      {"nan", "Expecting value: line 1 column 1 (char 0)"},
      {"+5", "Expecting value: line 1 column 1 (char 0)"},
      {".5", "Expecting value: line 1 column 1 (char 0)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      {"05", "Extra data: line 1 column 2 (char 1)"},
      {"1.", "Extra data: line 1 column 2 (char 1)"},
      {"1e", "Extra data: line 1 column 2 (char 1)"},
      {"1 2", "Extra data: line 1 column 3 (char 2)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"[1", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
      {"[\n1,\n x]", "Expecting value: line 3 column 2 (char 6)"},
      {R"({"a" 1})", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {R"({"a": 1,})",
       "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
      {"{'a': 1}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {R"({"a": 1 "b": 2})", "Expecting ',' delimiter: line 1 column 9 (char 8)"},
      {R"(["abc)", "Unterminated string starting at: line 1 column 2 (char 1)"},
      {R"("abc\)", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"a\tb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {R"("\x")", "Invalid \\escape: line 1 column 2 (char 1)"},
      {R"("\u12")", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {R"("\ud800\u12")", "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
      {"\"a\xff\"", "Invalid UTF-8 text: line 1 column 3 (char 2)"},
      {"\"\xed\xa0\x80\"", "Invalid UTF-8 text: line 1 column 2 (char 1)"},
      {"18446744073709551616", "Number out of range: line 1 column 1 (char 0)"},
      {"-9223372036854775809", "Number out of range: line 1 column 1 (char 0)"},
  };
  for (const auto& [text, message] : cases) {
    try {
      parse_json(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const dcf::ValueError& e) {
      EXPECT_EQ(e.what(), message) << text;
    }
    EXPECT_FALSE(try_parse_json(text).has_value()) << text;
  }
}

TEST(JsonReader, NestingIsLimited) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(try_parse_json(nested(512)).has_value());
  EXPECT_THROW(parse_json(nested(513)), dcf::ValueError);
  EXPECT_FALSE(try_parse_json(std::string(1'000'000, '[')).has_value());
  EXPECT_FALSE(try_parse_json(std::string(1'000'000, '{')).has_value());
}

TEST(JsonReader, ManyMembersWithARepeatedName) {
  std::string text = "{";
  for (int i = 0; i < 5000; ++i) {
    text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  }
  text += R"("k3": "again", "k20": "late"})";
  const Json doc = parse_json(text);
  ASSERT_EQ(doc.size(), 5000u);
  EXPECT_EQ(doc["k3"], "again");
  EXPECT_EQ(doc["k20"], "late");
  const auto& members = doc.get_ref<const Json::object_t&>();
  EXPECT_EQ(members.front().first, "k0");
  EXPECT_EQ(members.begin()[20].first, "k20");
  EXPECT_EQ(members.back().first, "k4999");
}

TEST(JsonReader, WrittenDocumentsReadBackIdentical) {
  const Json doc = {{"id", 7},
                    {"energy", 12.5},
                    {"tiny", 1.5e-7},
                    {"big", 1e16},
                    {"name", "Zoë 😀 \"q\"\n"},
                    {"list", Json::array({-1, 0.1, nullptr, false, Json::object()})}};
  for (const std::string& text : {dump_json(doc), dump_json_compact(doc)}) {
    const Json back = parse_json(text);
    EXPECT_EQ(back, doc);
    EXPECT_EQ(dump_json(back), dump_json(doc));
  }
}

TEST(JsonReader, FloatsReadBackExactly) {
  std::mt19937_64 random(12345);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = random();
    double value = std::bit_cast<double>(bits);
    if (i % 2 == 1) {
      value = std::trunc(std::ldexp(static_cast<double>(bits >> 11), -(i % 60)));  // integral
    }
    if (!std::isfinite(value)) {
      continue;
    }
    const std::string text = dump_json(Json(value));
    const Json back = parse_json(text);
    ASSERT_TRUE(back.is_number_float()) << text;
    ASSERT_EQ(std::bit_cast<uint64_t>(back.get<double>()), std::bit_cast<uint64_t>(value)) << text;
  }
}

}  // namespace
