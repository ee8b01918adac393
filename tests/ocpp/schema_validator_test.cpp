#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "ocpp/schema_validator.hpp"

namespace {

using dcf::ocpp::Json;
using dcf::ocpp::SchemaError;
using dcf::ocpp::SchemaValidator;

// The short message of the first failure, or "" when the value conforms.
std::string message_of(const Json& schema, const Json& value) {
  const auto failure = SchemaValidator(schema).first_failure(value);
  return failure ? failure->keyword + ": " + failure->message : "";
}

TEST(SchemaValidator, Messages) {
  const Json object_schema =
      Json::parse(R"({"properties": {"a": {}, "b": {}}, "additionalProperties": false,
                                             "required": ["a", "b"]})");
  const struct {
    Json schema;
    Json value;
    std::string message;
  } cases[] = {
      {{{"type", "integer"}}, "1", "type: '1' is not of type 'integer'"},
      {{{"type", "integer"}}, 2.0, "type: 2.0 is not of type 'integer'"},
      {{{"type", "number"}}, true, "type: True is not of type 'number'"},
      {{{"type", {"integer", "null"}}}, 1.5, "type: 1.5 is not of type 'integer', 'null'"},
      {{{"type", "number"}}, 1, ""},
      {object_schema, Json::parse(R"({"b": 1, "x": 1, "y": 2})"),
       "additionalProperties: Additional properties are not allowed ('x', 'y' were unexpected)"},
      {object_schema, Json::parse(R"({"b": 1, "it's": 1})"),
       "additionalProperties: Additional properties are not allowed (\"it's\" was unexpected)"},
      {object_schema, Json::parse(R"({"a": 1})"), "required: 'b' is a required property"},
      {{{"enum", {"A", 1, nullptr}}}, "B", "enum: 'B' is not one of ['A', 1, None]"},
      {{{"enum", {1}}}, 1.0, ""},
      {{{"enum", {1}}}, true, "enum: True is not one of [1]"},
      {{{"enum", {Json{{"a", 1}, {"b", 2}}}}}, Json{{"b", 2}, {"a", 1}}, ""},
      {{{"maxLength", 3}}, "abcd", "maxLength: 'abcd' is too long"},
      {{{"maxLength", 3}}, "\xC3\xA9\xC3\xA9\xF0\x9F\x9A\x97", ""},  // three code points
      {{{"minLength", 2}}, "\xF0\x9F\x9A\x97", "minLength: '\xF0\x9F\x9A\x97' is too short"},
      {{{"minimum", 5}}, 4.5, "minimum: 4.5 is less than the minimum of 5"},
      {{{"minimum", 5}, {"exclusiveMinimum", true}},
       5,
       "minimum: 5 is less than or equal to the minimum of 5"},
      {{{"maximum", 5.5}}, 6, "maximum: 6 is greater than the maximum of 5.5"},
      {{{"maximum", 5}, {"exclusiveMaximum", true}},
       5.0,
       "maximum: 5.0 is greater than or equal to the maximum of 5"},
      {{{"maximum", 9007199254740992}},
       9007199254740993LL,
       "maximum: 9007199254740993 is greater than the maximum of 9007199254740992"},
      {{{"minimum", 0}}, std::nan(""), "minimum: nan is less than the minimum of 0"},
      {{{"maximum", 0}}, std::nan(""), "maximum: nan is greater than the maximum of 0"},
      {{{"minimum", std::numeric_limits<int64_t>::min()}},
       std::numeric_limits<uint64_t>::max(),
       ""},
      {{{"multipleOf", 0.1}}, 10.15, "multipleOf: 10.15 is not a multiple of 0.1"},
      {{{"items", {{"type", "integer"}}}},
       Json::parse("[1, 2, 3.5]"),
       "type: 3.5 is not of type 'integer'"},
      {{{"format", "date-time"}, {"type", "string"}},
       "tomorrow",
       "format: 'tomorrow' is not a 'date-time'"},
      {{{"format", "date-time"}}, 5, ""},      // only texts are dates or not
      {{{"format", "uri"}}, "not a uri", ""},  // other formats are carried
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(c.schema, c.value), c.message) << c.schema.dump() << " " << c.value.dump();
  }
}

TEST(SchemaValidator, DateTimesAreInternetDateTimesInRange) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"2026-12-28T16:36:43Z", true},
      {"2026-12-28t16:36:43z", true},  // the letters in either case
      {"2026-12-28T16:36:43.1234567z", true},
      {"2016-12-31T23:59:60Z", true},  // a leap second, in the last minute of a UTC day
      {"2016-12-31T15:59:60.5-08:00", true},
      {"2016-12-31T23:58:60Z", false},
      {"2016-12-31T23:59:60+01:00", false},
      {"2016-12-31T23:59:61Z", false},
      {"2026-12-28T16:36:43-00:00", true},  // an unknown local offset
      {"0000-12-28T16:36:43Z", false},      // beyond the years the station reads
      {"9999-12-31T23:00:00-01:00", false},
      {"2026-12-28T16:36:43.815894+00:00", true},
      {"2024-02-29T23:59:59-05:30", true},
      {"2040-06-01T00:00:00Z", true},
      {"2026-12-28", false},            // a date alone
      {"2026-12-28T16:36:43", false},   // no zone
      {"2026-12-28 16:36:43Z", false},  // a blank for the T
      {"2026-02-29T10:00:00Z", false},  // no such day
      {"2026-13-01T10:00:00Z", false},
      {"2026-12-28T24:00:00Z", false},
      {"2026-12-28T16:60:00Z", false},
      {"2026-12-28T16:36:43.Z", false},     // a point without digits
      {"2026-12-28T16:36:43+0100", false},  // an offset without its colon
      {"2026-12-28T16:36:43+24:00", false},
      {"2026-12-28T16:36:43Zjunk", false},
      {"", false},
  };
  const Json schema = {{"type", "string"}, {"format", "date-time"}};
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(schema, c.text).empty(), c.valid) << c.text;
  }
}

TEST(SchemaValidator, TheFailingFieldIsNamed) {
  const Json schema = Json::parse(R"({"properties": {"profile": {"properties": {"periods":
      {"items": {"properties": {"start": {"format": "date-time"}}}}}}}})");
  const auto failure = SchemaValidator(schema).first_failure(
      Json::parse(R"({"profile": {"periods": [{"start": "2026-12-28T00:00:00Z"},
                                             {"start": "never"}]}})"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->field, "profile.periods[1].start");
}

TEST(SchemaValidator, MultiplesAreExactInDecimal) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Json value;
    Json divisor;
    bool multiple;
  } cases[] = {
      {10.1, 0.1, true},
      {0.3, 0.1, true},
      {16, 0.1, true},
      {-0.2, 0.1, true},
      {0, 0.7, true},
      {0.75, 0.25, true},
      {1.5e-5, 5e-6, true},
      {1e300, 0.1, true},
      {std::numeric_limits<int64_t>::min(), 2, true},
      {std::numeric_limits<uint64_t>::max(), 5, true},
      {10.15, 0.1, false},
      {0.01, 0.1, false},
      {7, 2, false},
      {1e-300, 0.1, false},
      {1, 3, false},
      {std::nan(""), 0.1, false},
      {inf, 1, false},
      {-inf, 0.5, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of({{"multipleOf", c.divisor}}, c.value).empty(), c.multiple)
        << c.value.dump() << " by " << c.divisor.dump();
  }
}

TEST(SchemaValidator, TheFirstFailureInDocumentOrder) {
  const Json value = Json::parse(R"({"b": "x", "a": "y", "extra": 1})");
  const Json properties = Json::parse(R"({"a": {"type": "integer"}, "b": {"type": "integer"}})");
  // Properties in the schema's order, whatever the value's.
  EXPECT_EQ(message_of({{"properties", properties}}, value), "type: 'y' is not of type 'integer'");
  // Keywords as written.
  EXPECT_EQ(message_of({{"required", {"c"}}, {"properties", properties}}, value),
            "required: 'c' is a required property");
  EXPECT_EQ(message_of({{"additionalProperties", false}, {"properties", properties}}, value),
            "additionalProperties: Additional properties are not allowed ('extra' was unexpected)");
  EXPECT_EQ(message_of({{"properties", properties}, {"additionalProperties", false}}, value),
            "type: 'y' is not of type 'integer'");
}

TEST(SchemaValidator, FullReportNamesTheSchemaPathAndTheValue) {
  const Json schema = Json::parse(R"({
    "type": "object",
    "properties": {
      "meterValue": {"type": "array", "items": {
        "type": "object",
        "properties": {"it's": {"type": "string", "enum": ["A", "B"]}}}}}})");
  const auto failure =
      SchemaValidator(schema).first_failure(Json::parse(R"({"meterValue": [{}, {"it's": "C"}]})"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->keyword, "enum");
  EXPECT_EQ(failure->report,
            "'C' is not one of ['A', 'B']\n"
            "\n"
            "Failed validating 'enum' in "
            "schema['properties']['meterValue']['items']['properties'][\"it's\"]:\n"
            "    {'type': 'string', 'enum': ['A', 'B']}\n"
            "\n"
            "On instance['meterValue'][1][\"it's\"]:\n"
            "    'C'");

  const auto at_root = SchemaValidator(Json{{"required", {"a"}}}).first_failure(Json::object());
  ASSERT_TRUE(at_root);
  EXPECT_EQ(at_root->report,
            "'a' is a required property\n\nFailed validating 'required' in schema:\n"
            "    {'required': ['a']}\n\nOn instance:\n    {}");
}

TEST(SchemaValidator, DocumentsOutsideTheSubsetAreRefused) {
  const struct {
    const char* schema;
    std::string error;
  } cases[] = {
      {R"({"properties": {"a": {"pattern": "^x"}}})",
       "Unsupported keyword 'pattern' in schema['properties']['a']"},
      {R"({"items": {"$ref": "#"}})", "Unsupported keyword '$ref' in schema['items']"},
      {R"({"additionalProperties": {"minItems": 1}})",
       "Unsupported keyword 'minItems' in schema['additionalProperties']"},
      {R"({"items": [{"type": "integer"}]})", "Keyword 'items' must be one schema in schema"},
      {R"({"type": "float"})", "Keyword 'type' must be a type name or a list of them in schema"},
      {R"({"type": []})", "Keyword 'type' must be a type name or a list of them in schema"},
      {R"({"maxLength": 2.0})", "Keyword 'maxLength' must be a non-negative integer in schema"},
      {R"({"minLength": -1})", "Keyword 'minLength' must be a non-negative integer in schema"},
      {R"({"multipleOf": 0})", "Keyword 'multipleOf' must be a positive number in schema"},
      {R"({"multipleOf": -Infinity})", "Keyword 'multipleOf' must be a positive number in schema"},
      {R"({"minimum": "1"})", "Keyword 'minimum' must be a number in schema"},
      {R"({"exclusiveMaximum": 1})", "Keyword 'exclusiveMaximum' must be a boolean in schema"},
      {R"({"required": ["a", 1]})", "Keyword 'required' must be a list of texts in schema"},
      {R"({"enum": "A"})", "Keyword 'enum' must be a list in schema"},
      {R"({"properties": {"a": true}})",
       "A schema must be an object, not True in schema['properties']['a']"},
      {"[]", "A schema must be an object, not [] in schema"},
  };
  for (const auto& c : cases) {
    try {
      SchemaValidator validator(dcf::toolbox::parse_json(c.schema));
      ADD_FAILURE() << c.schema << " was accepted";
    } catch (const SchemaError& e) {
      EXPECT_EQ(e.what(), c.error) << c.schema;
    }
  }
}

}  // namespace
