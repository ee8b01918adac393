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

// With the static mode on, the wired interface's settings must be ones the network manager can
// apply: every entry (set-up page, command API, app, cloud) loads through this schema.
TEST(SetupPageSchemas, StaticNetworkSettingsAreCheckedOnlyInStaticMode) {
  struct Case {
    const char* why;
    std::vector<std::pair<std::string, std::string>> changes;  // over a good static record
    const char* refused;  // the error map; none when the record loads
  };
  const char* address = "Not a dotted IPv4 address.";
  const char* netmask = "Not a contiguous IPv4 netmask.";
  const char* outside = "The gateway is not in the subnet of the address.";
  const char* unspecified = "Not a usable address: 0.0.0.0 is the unspecified address.";
  const char* mode = R"(The static mode is \"1\" (static) or \"0\" or empty (automatic).)";
  const char* own = "The gateway is the station's own address.";
  const std::vector<Case> cases = {
      {"good", {}, nullptr},
      {"no second name server", {{"dns_2", ""}}, nullptr},
      {"a /30 with its gateway", {{"mask", "255.255.255.252"}, {"gateway", "10.0.0.6"}}, nullptr},
      // The gateway is another host of the station's network.
      {"the station's own address for a gateway",
       {{"gateway", "10.0.0.5"}},
       R"({"gateway": ["%S"]})"},
      {"a host route has no other host for a gateway",
       {{"mask", "255.255.255.255"}, {"gateway", "10.0.0.5"}},
       R"({"gateway": ["%S"]})"},
      {"the probe's values",
       {{"static_ip", "999.1.1.1"}, {"gateway", "x"}, {"mask", "y"}},
       R"({"static_ip": ["%A"], "gateway": ["%A"], "mask": ["%N"]})"},
      {"three parts", {{"static_ip", "10.0.5"}}, R"({"static_ip": ["%A"]})"},
      {"five parts", {{"dns_1", "1.1.1.1.1"}}, R"({"dns_1": ["%A"]})"},
      {"a leading zero", {{"static_ip", "10.0.0.05"}}, R"({"static_ip": ["%A"]})"},
      {"a blank", {{"static_ip", "10.0.0.5 "}}, R"({"static_ip": ["%A"]})"},
      {"a prefix length", {{"static_ip", "10.0.0.5/24"}}, R"({"static_ip": ["%A"]})"},
      {"an option", {{"dns_1", "--help"}}, R"({"dns_1": ["%A"]})"},
      {"no name server", {{"dns_1", ""}}, R"({"dns_1": ["%A"]})"},
      {"a bad second name server", {{"dns_2", "8.8.8"}}, R"({"dns_2": ["%A"]})"},
      {"no gateway", {{"gateway", ""}}, R"({"gateway": ["%A"]})"},
      {"holes in the mask", {{"mask", "255.0.255.0"}}, R"({"mask": ["%N"]})"},
      {"a mask of no bits", {{"mask", "0.0.0.0"}}, R"({"mask": ["%N"]})"},
      {"a prefix for a mask", {{"mask", "24"}}, R"({"mask": ["%N"]})"},
      {"the gateway in another subnet", {{"gateway", "10.0.1.1"}}, R"({"gateway": ["%O"]})"},
      {"outside a /30",
       {{"mask", "255.255.255.252"}, {"gateway", "10.0.0.1"}},
       R"({"gateway": ["%O"]})"},
      // A host's own address: none that the network or the protocol keeps for itself.
      {"the unspecified address",
       {{"static_ip", "0.0.0.0"}, {"gateway", "0.0.0.1"}},
       R"({"static_ip": ["%U"]})"},
      {"the network's own address",
       {{"static_ip", "10.0.0.0"}},
       R"({"static_ip": ["Not a usable address: the network's own address."]})"},
      {"the subnet's broadcast address",
       {{"static_ip", "10.0.0.255"}},
       R"({"static_ip": ["Not a usable address: the network's broadcast address."]})"},
      {"a /31 has no broadcast address",
       {{"mask", "255.255.255.254"}, {"static_ip", "10.0.0.1"}, {"gateway", "10.0.0.0"}},
       nullptr},
      {"loopback",
       {{"static_ip", "127.0.0.5"}, {"gateway", "127.0.0.1"}},
       R"({"static_ip": ["Not a usable address: a loopback address."],
           "gateway": ["Not a usable address: a loopback address."]})"},
      {"multicast",
       {{"static_ip", "224.0.0.5"}, {"gateway", "224.0.0.1"}, {"dns_1", "239.1.1.1"}},
       R"({"static_ip": ["Not a usable address: a multicast address."],
           "gateway": ["Not a usable address: a multicast address."],
           "dns_1": ["Not a usable address: a multicast address."]})"},
      {"the broadcast address",
       {{"static_ip", "255.255.255.255"},
        {"mask", "255.255.255.255"},
        {"gateway", "255.255.255.255"}},
       R"({"static_ip": ["Not a usable address: the broadcast address."],
           "gateway": ["Not a usable address: the broadcast address."]})"},
      {"the gateway on the subnet's broadcast address",
       {{"gateway", "10.0.0.255"}},
       R"({"gateway": ["Not a usable address: the network's broadcast address."]})"},
      {"no gateway at all", {{"gateway", "0.0.0.0"}}, R"({"gateway": ["%U"]})"},
      {"name servers of no one",
       {{"dns_1", "0.0.0.0"}, {"dns_2", "255.255.255.255"}},
       R"({"dns_1": ["%U"], "dns_2": ["Not a usable address: the broadcast address."]})"},
      {"a name server on the station itself", {{"dns_1", "127.0.0.53"}}, nullptr},
      {"a name server in another network", {{"dns_2", "10.0.1.0"}}, nullptr},
      // The automatic mode stores the address fields too: each is empty or a dotted address,
      // which nothing else is asked of.
      {"DHCP keeps a static record", {{"static_mode", "0"}}, nullptr},
      {"DHCP with no addresses",
       {{"static_mode", "0"},
        {"static_ip", ""},
        {"gateway", ""},
        {"mask", ""},
        {"dns_1", ""},
        {"dns_2", ""}},
       nullptr},
      {"the default mode is DHCP",
       {{"static_mode", ""}, {"static_ip", "0.0.0.0"}, {"gateway", "10.0.9.1"}},
       nullptr},
      {"DHCP with no address in its fields",
       {{"static_mode", "0"}, {"static_ip", "999.1.1.1"}, {"mask", "y"}, {"dns_2", "8.8.8"}},
       R"({"static_ip": ["%A"], "mask": ["%A"], "dns_2": ["%A"]})"},
      {"DHCP with control characters in its fields",
       {{"static_mode", ""}, {"gateway", "10.0.0.1\n"}, {"dns_1", "\x1b[2J"}},
       R"({"gateway": ["%A"], "dns_1": ["%A"]})"},
      {"no mode of its own",
       {{"static_mode", "2"}, {"static_ip", "x"}, {"gateway", "x"}, {"mask", "x"}},
       R"({"static_mode": ["%M"]})"},
      {"a mode is a digit", {{"static_mode", "true"}}, R"({"static_mode": ["%M"]})"},
  };
  for (const Case& c : cases) {
    Json body = j(R"({"static_mode": "1", "static_ip": "10.0.0.5", "gateway": "10.0.0.1",
                      "mask": "255.255.255.0", "dns_1": "1.1.1.1", "dns_2": "9.9.9.9"})");
    for (const auto& [name, value] : c.changes) {
      body[name] = value;
    }
    Json expected = body;
    if (c.refused != nullptr) {
      std::string text = c.refused;
      for (const auto& [mark, message] :
           {std::pair{std::string("%A"), address}, std::pair{std::string("%N"), netmask},
            std::pair{std::string("%O"), outside}, std::pair{std::string("%U"), unspecified},
            std::pair{std::string("%M"), mode}, std::pair{std::string("%S"), own}}) {
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
          text.replace(at, mark.size(), message);
        }
      }
      expected = Json{{"refused", Json::parse(text)}};
    }
    EXPECT_EQ(outcome(wifi_static_properties_schema(), body), expected) << c.why;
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
