// The payload schemas as files: one per action and direction beside the program, each a
// draft-4 document whose objects allow nothing beyond their fields, generated reproducibly.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ocpp/messages.hpp"
#include "ocpp/v16/families.hpp"
#include "schema_files.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/syscaller.hpp"

namespace dcf::ocpp::v16 {
namespace {

namespace fs = std::filesystem;
using testing::read_schema;
using testing::schema_folder;
using toolbox::Json;

std::set<std::string> file_names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::vector<std::string> schema_names() {
  std::vector<std::string> names;
  for (const auto& request : call::Family::ENTRIES) {
    names.emplace_back(request.action);
    names.push_back(std::string(request.action) + "Response");
  }
  return names;
}

TEST(SchemaFiles, OneRequestAndOneResponseSchemaPerActionAndNothingElse) {
  std::set<std::string> expected;
  for (const std::string& name : schema_names()) {
    expected.insert(name + ".json");
  }
  ASSERT_EQ(expected.size(), 78u);
  EXPECT_EQ(file_names(schema_folder()), expected);
}

// Every object node: the keywords type, properties, additionalProperties and (when something is
// required) required, in that order, with no further member allowed.
void check_objects(const Json& node, const std::string& where, int& objects) {
  if (node.is_array()) {
    for (const Json& element : node) {
      check_objects(element, where, objects);
    }
    return;
  }
  if (!node.is_object()) {
    return;
  }
  if (node.contains("type") && node["type"] == "object") {
    ++objects;
    std::vector<std::string> keys;
    for (const auto& [key, value] : node.items()) {
      if (key != "$schema" && key != "title") {
        keys.push_back(key);
      }
    }
    std::vector<std::string> expected = {"type", "properties", "additionalProperties"};
    if (node.contains("required")) {
      expected.push_back("required");
    }
    EXPECT_EQ(keys, expected) << where;
    EXPECT_EQ(node["additionalProperties"], Json(false)) << where;
  }
  for (const auto& [key, value] : node.items()) {
    check_objects(value, where + "/" + key, objects);
  }
}

TEST(SchemaFiles, EveryObjectIsClosedAndOrdered) {
  int objects = 0;
  for (const std::string& name : schema_names()) {
    const Json schema = read_schema(name);
    EXPECT_EQ(schema["$schema"], "http://json-schema.org/draft-04/schema#") << name;
    EXPECT_EQ(schema["type"], "object") << name;
    check_objects(schema, name, objects);
  }
  // The 78 payloads and the nested objects inside them.
  EXPECT_GT(objects, 78);
}

class BuiltSchemaFiles : public testing::BuiltSchemas {};

TEST_F(BuiltSchemaFiles, EveryFileBuildsItsValidator) {
  for (const auto& request : call::Family::ENTRIES) {
    for (const int kind : {2, 3}) {
      const NumberMode mode = NumberMode::Float;
      EXPECT_NO_THROW(get_validator(kind, request.action, "1.6", mode))
          << request.action << " kind " << kind;
    }
  }
}

// The generator's output depends on the model alone, and the build placed exactly that output.
TEST(SchemaFiles, GeneratingTwiceGivesTheBuiltBytes) {
  const std::string model_dir = DCF_SOURCE_DIR "/src/shared/ocpp/v16/model";
  const toolbox::SysCaller runner;
  dcf::testing::TempDir first("schemas_first");
  dcf::testing::TempDir second("schemas_second");
  first.write("schemas/Retired.json", "{}");  // a schema the model no longer has goes
  for (const auto* folder : {&first, &second}) {
    const auto [out, err, exit_code] =
        runner.call_args({DCF_PYTHON, model_dir + "/generate_schemas.py",
                          model_dir + "/vocabulary.model", (folder->path() / "schemas").string()});
    ASSERT_EQ(exit_code, 0) << err;
  }
  const std::set<std::string> names = file_names(schema_folder());
  ASSERT_EQ(file_names(first.path() / "schemas"), names);
  ASSERT_EQ(file_names(second.path() / "schemas"), names);
  for (const std::string& name : names) {
    const std::string built = testing::read_file(schema_folder() / name);
    EXPECT_EQ(testing::read_file(first.path() / "schemas" / name), built) << name;
    EXPECT_EQ(testing::read_file(second.path() / "schemas" / name), built) << name;
  }
}

}  // namespace
}  // namespace dcf::ocpp::v16
