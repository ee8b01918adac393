#include <gtest/gtest.h>

#include <string>

#include "src/config/schemas.hpp"
#include "tests/src/config/schema_outcome.hpp"

namespace dcf::morlan::config {
namespace {

using testing::expect_loads;

constexpr const char* RANGE_0_3 = "Must be greater than or equal to 0 and less than or equal to 3.";

TEST(OcppSchema, IsASwitch) {
  expect_loads(
      OcppSchema(),
      {
          {R"({"ocpp": 0})", R"({"ocpp": 0})"},
          {R"({"ocpp": 1})", R"({"ocpp": 1})"},
          {R"({"ocpp": 2})",
           R"({"!": {"ocpp": ["Must be greater than or equal to 0 and less than or equal to 1."]}})"},
          {R"({"ocpp": -1})",
           R"({"!": {"ocpp": ["Must be greater than or equal to 0 and less than or equal to 1."]}})"},
          {R"({"ocpp": null})", R"({"!": {"ocpp": ["Field may not be null."]}})"},
          {R"({})", R"({"!": {"ocpp": ["Missing data for required field."]}})"},
      });
}

TEST(PhaseMapSchema, MapsEachPhaseOnce) {
  const std::string range = std::string(R"([")") + RANGE_0_3 + R"("])";
  const std::string once =
      R"({"!": {"phase_map": {"_schema": ["Phases can only be mapped once"]}}})";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"phase_map": {"L1": 1, "L2": 2, "L3": 3}})",
       R"({"phase_map": {"L1": 1, "L2": 2, "L3": 3}})"},
      {R"({"phase_map": {"L1": 1}})", R"({"phase_map": {"L1": 1}})"},
      {R"({"phase_map": {"L1": 1, "L2": null, "L3": null}})",
       R"({"phase_map": {"L1": 1, "L2": null, "L3": null}})"},
      {R"({"phase_map": {"L1": 1, "L2": 1}})", once},
      {R"({"phase_map": {"L1": 1, "L2": 0, "L3": 0}})", once},
      {R"({"phase_map": {"L2": 2}})",
       R"({"!": {"phase_map": {"L1": ["Missing data for required field."]}}})"},
      {R"({"phase_map": {"L1": null}})",
       R"({"!": {"phase_map": {"L1": ["Field may not be null."]}}})"},
      // A failing key keeps the duplicate rule from running.
      {R"({"phase_map": {"L1": 4, "L2": 1, "L3": 1}})",
       R"({"!": {"phase_map": {"L1": )" + range + "}}}"},
      {R"({"phase_map": {"L1": 1, "L2": 1, "L4": 2}})",
       R"({"!": {"phase_map": {"L4": ["Unknown field."]}}})"},
      {R"({"phase_map": null})", R"({"!": {"phase_map": ["Field may not be null."]}})"},
  };
  for (const auto& [input, expected] : rows) {
    expect_loads(PhaseMapSchema(), {{input.c_str(), expected.c_str()}});
  }
}

TEST(SlaveConfigSchema, HoldsTheMasterModeFlag) {
  expect_loads(
      SlaveConfigSchema(),
      {
          {R"({"slave_config": {"master_mode": false}})",
           R"({"slave_config": {"master_mode": false}})"},
          {R"({"slave_config": {"master_mode": "yes"}})",
           R"({"slave_config": {"master_mode": true}})"},
          {R"({"slave_config": {}})",
           R"({"!": {"slave_config": {"master_mode": ["Missing data for required field."]}}})"},
          {R"({"slave_config": {"master_mode": 2}})",
           R"({"!": {"slave_config": {"master_mode": ["Not a valid boolean."]}}})"},
      });
}

TEST(WifiSchemas, SixRequiredTexts) {
  expect_loads(
      WifiStaticSchema(),
      {
          {R"({"wifi_static": {"static_mode": "", "static_ip": "", "gateway": "", "mask": "", "dns_1": "", "dns_2": ""}})",
           R"({"wifi_static": {"static_mode": "", "static_ip": "", "gateway": "", "mask": "", "dns_1": "", "dns_2": ""}})"},
          {R"({"wifi_static": {"static_mode": "", "static_ip": "", "gateway": "", "mask": "", "dns_1": ""}})",
           R"({"!": {"wifi_static": {"dns_2": ["Missing data for required field."]}}})"},
          {R"({"wifi_static": {"static_mode": 1, "static_ip": "", "gateway": "", "mask": "", "dns_1": "", "dns_2": ""}})",
           R"({"!": {"wifi_static": {"static_mode": ["Not a valid string."]}}})"},
      });
  expect_loads(
      WifiInfoSchema(),
      {
          {R"({"wifi_info": {"static_mode": "", "ssid": "", "status": "", "ip": "", "apn": "", "type": ""}})",
           R"({"wifi_info": {"static_mode": "", "ssid": "", "status": "", "ip": "", "apn": "", "type": ""}})"},
          {R"({"wifi_info": {"static_mode": "", "ssid": "", "status": "", "ip": "", "apn": ""}})",
           R"({"!": {"wifi_info": {"type": ["Missing data for required field."]}}})"},
          {R"({"wifi_info": {"static_mode": "", "ssid": "", "status": "", "ip": 5, "apn": "", "type": ""}})",
           R"({"!": {"wifi_info": {"ip": ["Not a valid string."]}}})"},
      });
}

TEST(CredentialSchemas, TextsAndLengths) {
  // The hotspot's WPA2 key: 8 to 63 printable ASCII characters, or 64 hexadecimal digits.
  const std::string wpa =
      R"({"!": {"access_point_pass": ["A WPA pass phrase is 8 to 63 printable ASCII characters )"
      R"(or 64 hexadecimal digits."]}})";
  const auto ap = [](const std::string& pass) {
    return R"({"access_point_pass": ")" + pass + R"("})";
  };
  const std::vector<std::pair<std::string, std::string>> passes = {
      {ap(""), wpa},
      {ap("pass777"), wpa},
      {ap("12345678"), ap("12345678")},
      {ap(std::string(63, '~')), ap(std::string(63, '~'))},
      {ap(std::string(64, 'a')), ap(std::string(64, 'a'))},
      {ap(std::string(64, 'g')), wpa},
      {ap(std::string(1 << 20, 'p')), wpa},
      {ap("caf\u00e9caf\u00e9"), wpa},
      {ap("tab\\there!"), wpa},
  };
  for (const auto& [input, expected] : passes) {
    expect_loads(AccessPointPasswordSchema(), {{input.c_str(), expected.c_str()}});
  }
  expect_loads(AccessPointPasswordSchema(),
               {{R"({"access_point_pass": null})",
                 R"({"!": {"access_point_pass": ["Field may not be null."]}})"}});
  const std::string p7(7, 'p'), p8(8, 'p'), p64(64, 'p'), p65(65, 'p');
  const auto user = [](const std::string& name, const std::string& pass) {
    return R"({"username": ")" + name + R"(", "password": ")" + pass + R"("})";
  };
  const std::string length = R"({"!": {"password": ["Length must be between 8 and 64."]}})";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {user("abc", p8), R"({"!": {"username": ["Shorter than minimum length 4."]}})"},
      {user("abcd", p8), user("abcd", p8)},
      {user("abcd", p7), length},
      {user("abcd", p64), user("abcd", p64)},
      {user("abcd", p65), length},
  };
  for (const auto& [input, expected] : rows) {
    expect_loads(UserSchema(), {{input.c_str(), expected.c_str()}});
  }
  expect_loads(
      WifiSchema(),
      {
          {R"({"ssid": "", "password": ""})", R"({"ssid": "", "password": ""})"},
          {R"({"ssid": ""})", R"({"!": {"password": ["Missing data for required field."]}})"},
      });
  expect_loads(AccessPointNameSchema(),
               {
                   {R"({"apn": ""})", R"({"apn": ""})"},
                   {R"({})", R"({"!": {"apn": ["Missing data for required field."]}})"},
               });
}

}  // namespace
}  // namespace dcf::morlan::config
