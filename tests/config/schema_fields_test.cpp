#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/schema/schema.hpp"
#include "config/schema/validators.hpp"

namespace dcf::config::schema {
namespace {

Json j(const char* text) {
  return Json::parse(text);
}

// Loads {"v": input} through a one-field schema; returns the loaded value or the error map.
struct Outcome {
  std::optional<Json> value;
  Json errors;
};

Outcome load_one(const Schema& s, const Json& input) {
  Json record = Json::object();
  record["v"] = input;
  try {
    return {s.load(record).at("v"), Json()};
  } catch (const ValidationError& e) {
    return {std::nullopt, e.messages()};
  }
}

struct KindCase {
  const char* kind;
  const char* input;
  const char* expected;  // loaded value as JSON, or nullptr when refused
  const char* message;   // the one message under "v" when refused
};

// Stable, readable names for the parameterised cases.
void PrintTo(const KindCase& c, std::ostream* os) {
  *os << c.kind << " " << c.input;
}

class KindConversion : public ::testing::TestWithParam<KindCase> {};

const Schema& schema_of(const std::string& kind) {
  static const Schema integer_s({integer("v")});
  static const Schema float_s({floating("v")});
  static const Schema bool_s({boolean("v")});
  static const Schema string_s({string("v")});
  static const Schema list_s({list("v", integer("x"))});
  if (kind == "integer") {
    return integer_s;
  }
  if (kind == "float") {
    return float_s;
  }
  if (kind == "boolean") {
    return bool_s;
  }
  if (kind == "string") {
    return string_s;
  }
  return list_s;
}

TEST_P(KindConversion, LoadsOrRefusesWithTheKindsMessage) {
  const auto& c = GetParam();
  const auto out = load_one(schema_of(c.kind), j(c.input));
  if (c.expected != nullptr) {
    ASSERT_TRUE(out.value.has_value()) << out.errors.dump();
    EXPECT_EQ(*out.value, j(c.expected));
    EXPECT_EQ(out.value->is_number_float(), j(c.expected).is_number_float()) << c.input;
  } else {
    ASSERT_FALSE(out.value.has_value()) << out.value->dump();
    EXPECT_EQ(out.errors, Json({{"v", Json::array({c.message})}}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KindConversion,
    ::testing::Values(
        KindCase{"integer", "5", "5", nullptr}, KindCase{"integer", "2.7", "2", nullptr},
        KindCase{"integer", "-2.7", "-2", nullptr}, KindCase{"integer", "\"2\"", "2", nullptr},
        KindCase{"integer", "\" -7 \"", "-7", nullptr},
        KindCase{"integer", "\"1_000\"", "1000", nullptr},
        KindCase{"integer", "true", nullptr, "Not a valid integer."},
        KindCase{"integer", "false", nullptr, "Not a valid integer."},
        KindCase{"integer", "\"2.0\"", nullptr, "Not a valid integer."},
        KindCase{"integer", "\"\"", nullptr, "Not a valid integer."},
        KindCase{"integer", "\"1__0\"", nullptr, "Not a valid integer."},
        KindCase{"integer", "[1]", nullptr, "Not a valid integer."},
        KindCase{"integer", "{}", nullptr, "Not a valid integer."},
        KindCase{"integer", "1e300", nullptr, "Number too large."},
        KindCase{"float", "5", "5.0", nullptr}, KindCase{"float", "\"1.5\"", "1.5", nullptr},
        KindCase{"float", "\"1e3\"", "1000.0", nullptr},
        KindCase{"float", "\".5\"", "0.5", nullptr},
        KindCase{"float", "true", nullptr, "Not a valid number."},
        KindCase{"float", "\"abc\"", nullptr, "Not a valid number."},
        KindCase{"float", "\"1e\"", nullptr, "Not a valid number."},
        KindCase{"float", "\"nan\"", nullptr,
                 "Special numeric values (nan or infinity) are not permitted."},
        KindCase{"float", "\"-Infinity\"", nullptr,
                 "Special numeric values (nan or infinity) are not permitted."},
        KindCase{"boolean", "true", "true", nullptr}, KindCase{"boolean", "1", "true", nullptr},
        KindCase{"boolean", "0.0", "false", nullptr},
        KindCase{"boolean", "\"Yes\"", "true", nullptr},
        KindCase{"boolean", "\"OFF\"", "false", nullptr},
        KindCase{"boolean", "\"n\"", "false", nullptr},
        KindCase{"boolean", "\"tRue\"", nullptr, "Not a valid boolean."},
        KindCase{"boolean", "2", nullptr, "Not a valid boolean."},
        KindCase{"boolean", "[]", nullptr, "Not a valid boolean."},
        KindCase{"string", "\"\"", "\"\"", nullptr},
        KindCase{"string", "\" a \"", "\" a \"", nullptr},
        KindCase{"string", "1", nullptr, "Not a valid string."},
        KindCase{"string", "false", nullptr, "Not a valid string."},
        KindCase{"list", "[1, \"2\", 3.9]", "[1, 2, 3]", nullptr},
        KindCase{"list", "[]", "[]", nullptr},
        KindCase{"list", "\"12\"", nullptr, "Not a valid list."},
        KindCase{"list", "{}", nullptr, "Not a valid list."}));

TEST(FieldOptions, MissingNullDefaultsAndUnknownKeys) {
  static const Schema s(
      {integer("req").required(), integer("opt"), integer("nullable").allow_none(),
       integer("dflt").load_default(7), integer("dnull").load_default(nullptr),
       list("made", integer("x")).load_default_factory([] { return Json::array({1}); })});
  // Absent optional keys stay absent unless they have a default; defaults are not checked.
  EXPECT_EQ(s.load(j(R"({"req": 1})")), j(R"({"req": 1, "dflt": 7, "dnull": null, "made": [1]})"));
  // A null default lets null through.
  EXPECT_EQ(s.load(j(R"({"req": 1, "dnull": null, "nullable": null})")),
            j(R"({"req": 1, "nullable": null, "dflt": 7, "dnull": null, "made": [1]})"));
  try {
    s.load(j(R"({"opt": null, "x": 1, "y": null})"));
    FAIL() << "load passed";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.messages(), j(R"({"req": ["Missing data for required field."],
                                  "opt": ["Field may not be null."],
                                  "x": ["Unknown field."], "y": ["Unknown field."]})"));
  }
  EXPECT_THROW(integer("bad").required().load_default(1), dcf::ValueError);
}

TEST(FieldOptions, InputThatIsNoMapIsRefusedBeforeAnyHook) {
  int hook_runs = 0;
  const Schema s({integer("a")}, {.pre_load = {[&](Json d, const Context&) {
                                    ++hook_runs;
                                    return d;
                                  }}});
  for (const char* input : {"[]", "null", "\"text\"", "3"}) {
    try {
      s.load(j(input));
      FAIL() << input;
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.messages(), j(R"({"_schema": ["Invalid input type."]})")) << input;
    }
  }
  EXPECT_EQ(hook_runs, 0);
}

struct RuleCase {
  Field field;
  const char* input;
  const char* message;  // nullptr: passes
};

TEST(Validators, MessagesWithBoundsFilledIn) {
  const std::vector<RuleCase> cases = {
      {integer("v").validate(range(1, 3)), "0",
       "Must be greater than or equal to 1 and less than or equal to 3."},
      {integer("v").validate(range(1, 3)), "3", nullptr},
      {floating("v").validate(range(6, nullptr)), "5.9", "Must be greater than or equal to 6."},
      {floating("v").validate(range(6.0, nullptr)), "5.9", "Must be greater than or equal to 6.0."},
      {floating("v").validate(range(6, nullptr)), "6", nullptr},
      {integer("v").validate(range(nullptr, 10, true, false)), "10", "Must be less than 10."},
      {integer("v").validate(range(0, 10, false, true)), "0",
       "Must be greater than 0 and less than or equal to 10."},
      {string("v").validate(length(4, std::nullopt)), "\"abc\"", "Shorter than minimum length 4."},
      {string("v").validate(length(4, std::nullopt)), "\"\u00e9\u00e9\u00e9\u00e9\"", nullptr},
      {string("v").validate(length(8, 64)), "\"1234567\"", "Length must be between 8 and 64."},
      {string("v").validate(length(8, 64)), "\"12345678\"", nullptr},
      {string("v").validate(length(std::nullopt, 2)), "\"abc\"", "Longer than maximum length 2."},
      {list("v", integer("x")).validate(length_equal(2)), "[1]", "Length must be 2."},
      {integer("v").validate(one_of({1, 2, 3})), "4", "Must be one of: 1, 2, 3."},
      {string("v").validate(one_of({"a", "b"})), "\"b\"", nullptr},
      {string("v").validate(regexp("^[A-Fa-f0-9]{1,16}$")), "\"0123456789abcdef\"", nullptr},
      {string("v").validate(regexp("^[A-Fa-f0-9]{1,16}$")), "\"0123456789abcdef0\"",
       "String does not match expected pattern."},
      {string("v").validate(regexp("^[A-Fa-f0-9]{1,16}$")), "\"AB\\n\"",
       "String does not match expected pattern."},
      // Matched from the start of the text only, like a match, not a search.
      {string("v").validate(regexp("[0-9]+")), "\"12ab\"", nullptr},
      {string("v").validate(regexp("[0-9]+")), "\"ab12\"",
       "String does not match expected pattern."},
      // The rules are not applied to an allowed null.
      {integer("v").allow_none().validate(range(1, 3)), "null", nullptr},
  };
  for (const auto& c : cases) {
    const Schema s({c.field});
    const auto out = load_one(s, j(c.input));
    if (c.message == nullptr) {
      EXPECT_TRUE(out.value.has_value()) << c.input << " " << out.errors.dump();
    } else {
      EXPECT_EQ(out.errors, Json({{"v", Json::array({c.message})}})) << c.input;
    }
  }
}

TEST(Validators, EveryRuleOfAFieldReports) {
  const Schema s({string("v").validate(length(5, std::nullopt)).validate(regexp("^[0-9]+$"))});
  EXPECT_EQ(load_one(s, "ab").errors, j(R"({"v": ["Shorter than minimum length 5.",
                        "String does not match expected pattern."]})"));
}

}  // namespace
}  // namespace dcf::config::schema
