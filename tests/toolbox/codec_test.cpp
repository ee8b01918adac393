#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "toolbox/codec.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json_encoder.hpp"

using dcf::toolbox::convert_str_to_type;
using dcf::toolbox::convert_type_to_str;
using dcf::toolbox::dump_json;
using dcf::toolbox::encode_registered;
using dcf::toolbox::Json;
using dcf::toolbox::register_type;

namespace {

// Values read back are shown in the writer's form, which tells integers, floats and texts apart.
struct StoreCase {
  Json written;
  std::string stored;
  std::string read_back;
};

TEST(Codec, WrittenStoredAndReadBack) {
  const StoreCase cases[] = {
      {"abc", "abc", R"("abc")"},
      {"5", "5", "5"},
      {"5.0", "5.0", "5.0"},
      {"true", "true", "true"},
      {"null", "null", "null"},
      {"[1, 2]", "[1, 2]", "[1, 2]"},
      {R"("abc")", R"("abc")", R"("abc")"},
      {"True", "True", R"("True")"},
      {"05", "05", R"("05")"},
      {"+5", "+5", R"("+5")"},
      {".5", ".5", R"(".5")"},
      {"", "", R"("")"},
      {" 5 ", " 5 ", "5"},
      {"NaN", "NaN", "NaN"},
      {"Infinity", "Infinity", "Infinity"},
      {"é", "é", R"("\u00e9")"},
      {5, "5", "5"},
      {5.0, "5.0", "5.0"},
      {2.0, "2.0", "2.0"},
      {false, "false", "false"},
      {nullptr, "null", "null"},
      {Json::array({1, 2}), "[1, 2]", "[1, 2]"},
      {Json::array({"é"}), R"(["\u00e9"])", R"(["\u00e9"])"},
      {{{"a", 1}, {"b", Json::array({true, nullptr})}},
       R"({"a": 1, "b": [true, null]})",
       R"({"a": 1, "b": [true, null]})"},
      {{{"1", "x"}}, R"({"1": "x"})", R"({"1": "x"})"},
  };
  for (const auto& c : cases) {
    const std::string stored = convert_type_to_str(c.written);
    EXPECT_EQ(stored, c.stored) << c.stored;
    EXPECT_EQ(dump_json(convert_str_to_type(stored)), c.read_back) << c.stored;
  }
  // Plain C++ values: a text stays text, a fixed-size sequence becomes a list.
  EXPECT_EQ(convert_type_to_str(std::string("abc")), "abc");
  EXPECT_EQ(convert_type_to_str(std::array<int, 2>{1, 2}), "[1, 2]");
  EXPECT_EQ(convert_str_to_type(Json::array({"é"}).dump() /* nlohmann's UTF-8 form */)[0], "é");
}

TEST(Codec, ReadsOfEveryShape) {
  EXPECT_TRUE(convert_str_to_type(std::optional<std::string>()).is_null());
  EXPECT_EQ(convert_str_to_type(std::optional<std::string>("7")), 7);
  std::string text = "not json, moved";
  EXPECT_EQ(convert_str_to_type(std::move(text)), "not json, moved");
  EXPECT_EQ(convert_str_to_type(std::string("[1]")), Json::array({1}));
  // A value that is already decoded comes back as it is; a text or bytes value is decoded.
  EXPECT_EQ(dump_json(convert_str_to_type(Json(5.0))), "5.0");
  EXPECT_EQ(convert_str_to_type(Json{{"a", "1"}}), (Json{{"a", "1"}}));
  EXPECT_EQ(convert_str_to_type(Json("1")), 1);
  EXPECT_EQ(convert_str_to_type(Json::binary({'[', '1', ']'})), Json::array({1}));
  EXPECT_EQ(convert_str_to_type(Json::binary({0xEF, 0xBB, 0xBF, '2'})), 2);
  const Json junk = Json::binary({'x', 0xFF});
  EXPECT_EQ(convert_str_to_type(junk), junk);
}

TEST(Codec, BytesInEveryUnicodeEncoding) {
  const auto bytes = [](std::string_view raw) {
    return Json::binary(Json::binary_t::container_type(raw.begin(), raw.end()));
  };
  using namespace std::string_view_literals;
  // Octal escapes would swallow a following digit, hence the split literals.
  const std::pair<std::string_view, std::string> cases[] = {
      {"\xFF\xFE[\0"
       "1\0]\0"sv,
       "[1]"},  // UTF-16, little-endian mark
      {"\xFE\xFF\0[\0"
       "1\0]"sv,
       "[1]"},  // UTF-16, big-endian mark
      {"\0[\0"
       "1\0]"sv,
       "[1]"},                                             // UTF-16BE
      {"\x22\0=\xD8\0\xDE\x22\0"sv, R"("\ud83d\ude00")"},  // UTF-16LE with a pair
      {"\0"
       "5"sv,
       "5"},
      {"7\0"sv, "7"},
      {"\0\0\0[\0\0\0"
       "1\0\0\0]"sv,
       "[1]"},  // UTF-32BE
      {"[\0\0\0"
       "1\0\0\0]\0\0\0"sv,
       "[1]"},  // UTF-32LE
      {"\xFF\xFE\0\0"
       "2\0\0\0"sv,
       "2"},  // UTF-32, mark
  };
  for (const auto& [raw, read] : cases) {
    EXPECT_EQ(dump_json(convert_str_to_type(bytes(raw))), read) << read;
  }
  // A lone surrogate or a cut unit is not text: the bytes come back as they are.
  for (const auto raw : {"\0\x22\xD8\x3D\0\x22"sv, "\0[\0"sv}) {
    EXPECT_TRUE(convert_str_to_type(bytes(raw)).is_binary());
  }
}

TEST(Codec, BytesAreStoredAsTheyAreButNotInsideStructures) {
  const std::string raw("a\0\xff", 3);
  EXPECT_EQ(convert_type_to_str(Json::binary({'a', 0, 0xFF})), raw);
  EXPECT_THROW(convert_type_to_str(Json::array({Json::binary({1})})), dcf::TypeError);
}

TEST(Codec, ViewFormCopiesNoText) {
  const Json text("a text value");
  std::string buffer = "old";
  const std::string_view view = convert_type_to_str(text, buffer);
  EXPECT_EQ(view.data(), text.get_ref<const std::string&>().data());
  EXPECT_EQ(convert_type_to_str(Json::array({1.0}), buffer), "[1.0]");
  EXPECT_EQ(buffer, "[1.0]");
}

// A type of the application, written through the registry, as observed properties are.
struct Mirror {
  Json value;
  friend void to_json(Json& j, const Mirror& m) { j = encode_registered(m); }
};
struct DerivedMirror : Mirror {};

struct Unregistered {
  friend void to_json(Json& j, const Unregistered& u) { j = encode_registered(u); }
};

TEST(TypeRegistry, RegisteredTypesAreWrittenAsTheirHandlersValue) {
  register_type<Mirror>([](const Mirror& m) { return m.value; });
  register_type<Mirror>([](const Mirror&) { return Json("second handler"); });

  EXPECT_EQ(convert_type_to_str(Mirror{3}), "3");
  EXPECT_EQ(convert_type_to_str(Mirror{"abc"}), R"("abc")");
  EXPECT_EQ(convert_type_to_str(DerivedMirror{{"5"}}), R"("5")");
  EXPECT_EQ(convert_str_to_type(convert_type_to_str(Mirror{"5"})), "5");
  EXPECT_EQ(dump_json(Json{{"p", Mirror{2.5}}, {"d", DerivedMirror{{7}}}}),
            R"({"p": 2.5, "d": 7})");
}

TEST(TypeRegistry, UnregisteredTypeIsRefused) {
  try {
    Json j = Unregistered{};
    FAIL() << "encoded";
  } catch (const dcf::TypeError& e) {
    EXPECT_STREQ(e.what(), "Object of type Unregistered is not JSON serializable");
  }
}

}  // namespace
