#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/configschema.hpp"

namespace dcf::config::configschema {
namespace {

using schema::Json;
using schema::Schema;
using schema::ValidationError;

Json j(const char* text) {
  return Json::parse(text);
}

// The loaded record, or {"refused": <error map>}.
Json outcome(const Schema& s, const Json& body) {
  try {
    return s.load(body);
  } catch (const ValidationError& e) {
    return {{"refused", e.messages()}};
  }
}

TEST(SetupPageSchemas, BodiesAndTheirErrorMaps) {
  struct Case {
    const Schema& schema;
    const char* body;
    const char* result;
  };
  const Case cases[] = {
      {phase_map_schema(), R"({"phase_map": {"L1": 1, "L3": 1}})",
       R"({"refused": {"phase_map": {"_schema": ["Phases can only be mapped once"]}}})"},
      {phase_map_schema(), R"({"phase_map": {"L1": 1, "L2": null, "L3": null}})",
       R"({"phase_map": {"L1": 1, "L2": null, "L3": null}})"},
      {phase_map_schema(), R"({"phase_map": {"L1": 4, "L2": 4}})",
       R"({"refused": {"phase_map": {
            "L1": ["Must be greater than or equal to 1 and less than or equal to 3."],
            "L2": ["Must be greater than or equal to 1 and less than or equal to 3."]}}})"},
      {phase_map_schema(), R"({})",
       R"({"refused": {"phase_map": ["Missing data for required field."]}})"},
      {wifi_schema(), R"({"ssid": "home", "password": "x"})",
       R"({"refused": {"wifisecret": ["Missing data for required field."],
                       "password": ["Unknown field."]}})"},
      {wifi_static_properties_schema(),
       R"({"static_mode": "", "static_ip": "", "gateway": "", "mask": "", "dns_1": "",
           "dns_2": ""})",
       R"({"static_mode": "", "static_ip": "", "gateway": "", "mask": "", "dns_1": "",
           "dns_2": ""})"},
      {wifi_static_properties_schema(),
       R"({"static_mode": "", "static_ip": "", "gateway": "", "mask": "", "dns_1": ""})",
       R"({"refused": {"dns_2": ["Missing data for required field."]}})"},
      {manual_apn_schema(), R"({"manual_apn": ""})", R"({"manual_apn": ""})"},
      {language_schema(), R"({"language": 1})",
       R"({"refused": {"language": ["Not a valid string."]}})"},
      {access_point_password_schema(), R"({"access_point_pass": null})",
       R"({"refused": {"access_point_pass": ["Field may not be null."]}})"},
      {user_schema(), R"({"credential_user": "abcd", "credential_password": "12345678"})",
       R"({"credential_user": "abcd", "credential_password": "12345678"})"},
      {user_schema(), R"({"credential_user": "abc", "credential_password": "1234567"})",
       R"({"refused": {"credential_user": ["Shorter than minimum length 4."],
                       "credential_password": ["Length must be between 8 and 64."]}})"},
      {user_schema(),
       R"({"credential_user": "abcd", "credential_password":
           "12345678901234567890123456789012345678901234567890123456789012345"})",
       R"({"refused": {"credential_password": ["Length must be between 8 and 64."]}})"},
      {language_schema(), "[]", R"({"refused": {"_schema": ["Invalid input type."]}})"},
      {user_schema(), "null", R"({"refused": {"_schema": ["Invalid input type."]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.schema, j(c.body)), j(c.result)) << c.body;
  }
}

TEST(SetupPageSchemas, TimezoneAsksTheSystemOnlyForAName) {
  std::vector<std::string> asked;
  const Schema known = timezone_schema([&](const std::string& tz) {
    asked.push_back(tz);
    return tz == "Europe/Madrid";
  });
  EXPECT_EQ(outcome(known, j(R"({"timezone": null})")), j(R"({"timezone": null})"));
  EXPECT_EQ(outcome(known, j("{}")), j("{}"));
  EXPECT_EQ(outcome(known, j(R"({"timezone": 1})")),
            j(R"({"refused": {"timezone": ["Not a valid string."]}})"));
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(outcome(known, j(R"({"timezone": "Europe/Madrid"})")),
            j(R"({"timezone": "Europe/Madrid"})"));
  EXPECT_EQ(outcome(known, j(R"({"timezone": ""})")),
            j(R"({"refused": {"timezone": ["Invalid timezone: "]}})"));
  EXPECT_EQ(asked, (std::vector<std::string>{"Europe/Madrid", ""}));

  // A listing that fails refuses every name from outside and keeps the stored one; an error of
  // another kind passes out unchanged.
  const Schema no_listing = timezone_schema([](const std::string&) { return std::nullopt; });
  EXPECT_EQ(outcome(no_listing, j(R"({"timezone": "Europe/Madrid"})")),
            j(R"({"refused": {"timezone": ["Invalid timezone: Europe/Madrid"]}})"));
  EXPECT_EQ(no_listing.load(j(R"({"timezone": "Europe/Madrid"})"), {.external_load = false}),
            j(R"({"timezone": "Europe/Madrid"})"));
  EXPECT_THROW(known.load(j(R"({"timezone": "Mars/Olympus"})"), {.external_load = false}),
               schema::ValidationError);
  const Schema broken =
      timezone_schema([](const std::string&) -> bool { throw dcf::OSError(5, "I/O error"); });
  EXPECT_THROW(broken.load(j(R"({"timezone": "UTC"})")), dcf::OSError);
}

}  // namespace
}  // namespace dcf::config::configschema
