#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "ocpp/charge_point.hpp"
#include "ocpp/exceptions.hpp"
#include "ocpp/messages.hpp"
#include "toolbox/json.hpp"

// The payload schemas as the build places them beside the program, and their checks through
// the payload validation of the message layer.
namespace dcf::ocpp::v16::testing {

inline std::filesystem::path schema_root() {
  return DCF_OCPP_SCHEMA_ROOT;
}
inline std::filesystem::path schema_folder() {
  return schema_root() / "v16" / "schemas";
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The schema document of "<name>.json" ("BootNotification", "BootNotificationResponse").
inline toolbox::Json read_schema(std::string_view name) {
  return toolbox::parse_json(read_file(schema_folder() / (std::string(name) + ".json")));
}

// The payload key of a field name, by the message layer's own conversion.
inline std::string payload_key(std::string_view field) {
  toolbox::Json object = toolbox::Json::object();
  object[std::string(field)] = nullptr;
  return snake_to_camel_case(object).begin().key();
}

// The validation reads the built schemas while a test runs.
class BuiltSchemas : public ::testing::Test {
 protected:
  void SetUp() override { set_schema_root(schema_root()); }
  void TearDown() override { set_schema_root(schema_root() / "none"); }
};

// What validation of a payload raised: the OCPP error's type and its "cause", or the text of
// another failure as cause with no type; both empty when the payload conforms.
struct Outcome {
  std::string type;
  std::string cause;
};

inline Outcome validation_outcome(std::string_view action, bool response,
                                  const toolbox::Json& payload) {
  try {
    if (response) {
      CallResult result{"1", payload, toolbox::Json(action)};
      validate_payload(result, "1.6");
    } else {
      Call call{"1", toolbox::Json(action), payload};
      validate_payload(call, "1.6");
    }
  } catch (const OCPPError& e) {
    const toolbox::Json& details = e.details();
    const bool has_cause = details.is_object() && details.contains("cause");
    return {std::string(e.type_name()), has_cause ? details["cause"].dump() : ""};
  } catch (const std::exception& e) {
    return {"", e.what()};
  }
  return {};
}

}  // namespace dcf::ocpp::v16::testing
