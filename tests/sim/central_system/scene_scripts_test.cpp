// The scene scripts kept beside the central system: each loads, and every call it sends and every
// answer it gives passes the payload schemas.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ocpp/schema_validator.hpp"
#include "sim/central_system/script.hpp"

namespace dcf::testing {
namespace {

namespace cs = dcf::sim::central_system;
using toolbox::Json;

std::optional<std::string> schema_failure(const std::string& name, const Json& payload) {
  std::ifstream in(std::filesystem::path(DCF_OCPP_SCHEMA_ROOT) / "v16" / "schemas" /
                   (name + ".json"));
  if (!in) {
    return "no schema " + name;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const ocpp::SchemaValidator validator(toolbox::parse_json(text));
  const std::optional<ocpp::SchemaFailure> failure = validator.first_failure(payload);
  if (failure) {
    return failure->report;
  }
  return std::nullopt;
}

TEST(CentralSystemSceneScripts, EachLoadsAndSpeaksValidPayloads) {
  const std::filesystem::path folder =
      std::filesystem::path(DCF_SOURCE_DIR) / "sim" / "central_system" / "scripts";
  int scripts = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    ++scripts;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    ASSERT_EQ(entry.path().extension(), ".json");
    cs::Script script;
    ASSERT_NO_THROW(script = cs::Script::load(entry.path().string()));
    EXPECT_EQ(script.transaction_id_base(), 4711);
    const cs::PlaceholderValues values{std::chrono::system_clock::now(), [] { return Json(4711); }};
    for (const cs::Trigger& trigger : script.triggers()) {
      const Json payload = cs::fill_placeholders(trigger.payload, values);
      EXPECT_EQ(schema_failure(trigger.call, payload), std::nullopt) << trigger.call;
    }
    const Json answers = script.to_json();
    for (const auto& [action, answer] : answers.items()) {
      if (answer.is_object() && answer.contains("result")) {
        const Json payload = cs::fill_placeholders(answer["result"], values);
        EXPECT_EQ(schema_failure(action + "Response", payload), std::nullopt) << action;
      }
    }
  }
  EXPECT_GE(scripts, 3);
}

}  // namespace
}  // namespace dcf::testing
