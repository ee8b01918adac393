// The draft-4 case files of the JSON Schema test suite, for the keywords of our subset.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "ocpp/schema_validator.hpp"
#include "tests/fixtures/files.hpp"

namespace {

using dcf::ocpp::Json;
using dcf::ocpp::SchemaError;
using dcf::ocpp::SchemaValidator;

namespace fs = std::filesystem;

// scripts/install-deps places the suite's case files here.
const fs::path SUITE = "/usr/local/share/json-schema-test-suite/tests/draft4";

// optional/format.json is left out but for its date-time cases (of its formats only date-time
// is checked), and so is optional/bignum.json (integers beyond 64 bits, which the JSON reader
// refuses).
const char* const FILES[] = {
    "type.json",    "properties.json", "required.json",  "additionalProperties.json",
    "enum.json",    "maxLength.json",  "minLength.json", "minimum.json",
    "maximum.json", "multipleOf.json", "items.json",     "optional/zeroTerminatedFloats.json",
};

// Case groups whose schemas use a keyword outside the subset: their validators are refused, with
// the keyword named.
const std::set<std::pair<std::string, std::string>> REFUSED = {
    {"properties.json", "properties, patternProperties, additionalProperties interaction"},
    {"additionalProperties.json",
     "additionalProperties being false does not allow other properties"},
    {"additionalProperties.json", "non-ASCII pattern with additionalProperties"},
    {"items.json", "an array of schemas for items"},
};

TEST(SchemaSuite, EveryCaseOfOurKeywordsPasses) {
  ASSERT_TRUE(fs::is_directory(SUITE)) << SUITE << " is missing: run scripts/install-deps";
  std::set<std::pair<std::string, std::string>> refused;
  int cases = 0;
  for (const char* file : FILES) {
    const Json groups = Json::parse(dcf::testing::read_file(SUITE / file));
    for (const Json& group : groups) {
      const std::string description = group["description"];
      std::unique_ptr<SchemaValidator> validator;
      try {
        validator = std::make_unique<SchemaValidator>(group["schema"]);
      } catch (const SchemaError& e) {
        refused.emplace(file, description);
        EXPECT_TRUE(REFUSED.contains({file, description}))
            << file << ": " << description << ": " << e.what();
        EXPECT_TRUE(std::string(e.what()).starts_with("Unsupported keyword") ||
                    std::string(e.what()).starts_with("Keyword 'items' must be one schema"))
            << e.what();
        continue;
      }
      for (const Json& test : group["tests"]) {
        ++cases;
        const bool valid = test["valid"];
        EXPECT_EQ(!validator->first_failure(test["data"]).has_value(), valid)
            << file << ": " << description << ": " << test["description"].get<std::string>();
      }
    }
  }
  EXPECT_EQ(refused, REFUSED);
  EXPECT_GT(cases, 100);
}

TEST(SchemaSuite, EveryDateTimeCasePasses) {
  const Json groups = Json::parse(dcf::testing::read_file(SUITE / "optional/format.json"));
  int cases = 0;
  for (const Json& group : groups) {
    if (group["schema"] != Json{{"format", "date-time"}}) {
      continue;
    }
    const SchemaValidator validator(group["schema"]);
    for (const Json& test : group["tests"]) {
      ++cases;
      EXPECT_EQ(!validator.first_failure(test["data"]).has_value(), test["valid"].get<bool>())
          << test["data"] << ": " << test["description"].get<std::string>();
    }
  }
  EXPECT_GT(cases, 5);
}

}  // namespace
