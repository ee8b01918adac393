// Every refusal that the set-up routes give an installer, over real HTTP with the supervisor's
// side in a forked child: the route's own rules and the supervisor's (the store's rules of a
// setting, the card service, the OCPP settings). Each message is in the installer's words, never
// naming the station's internals (a class, a command's argument, a member of the body, a
// setting), and where the page has the field that the message belongs to, it is named by that
// field's id, so that the page shows it under the field.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/webserver/setup/setup_server.hpp"

namespace dcf::morlan::webserver {
namespace {

using dcf::testing::Browser;
using dcf::testing::HttpReply;
using toolbox::Json;

// What in a message would be a name of the station's own: a name_with_underscores, a
// CamelCaseName, a call "name(", the word None (how an unset value is printed), or a word of a
// command's vocabulary. (The inputs below carry no underscore: a message may quote what was
// typed.)
const std::regex kInternalName(
    R"(\b[A-Za-z0-9]+_[A-Za-z0-9_]+\b|\b[A-Z][a-z0-9]+[A-Z]\w*|\w\(|\bNone\b|\b(argument|pty|kwargs)\b)");

// The members that the System tab's script shows under a field of another id.
const std::set<std::string> kPlacedByScript = {"phase_map.L1", "phase_map.L2", "phase_map.L3"};

struct Refusal {
  const char* target;
  std::string body;
  // Whether the page sends this member from a field of its own (its message goes under it);
  // false for what only a crafted request sends, whose message the page shows alone.
  bool placed = true;
};

class RefusalWords : public testing::SetupServer {
 protected:
  void SetUp() override {
    testing::SetupServer::SetUp();
    if (ready()) {
      serve(*caller);
    }
  }
};

TEST_F(RefusalWords, EveryRefusalOfTheSetUpRoutesIsInTheInstallersWordsAtItsField) {
  dcf::testing::FakeTools tools;
  tools.add("timedatectl", dcf::testing::FakeTools::Answer{.out = "Europe/Madrid\nUTC\n"});
  Browser browser = logged_in();
  const std::string token = page_token(browser);
  ASSERT_FALSE(token.empty());
  // The ids of the page's elements.
  const std::string page = browser.get("/").body;
  std::set<std::string> ids;
  const std::regex id_attribute(R"re( id="([^"]+)")re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), id_attribute);
       it != std::sregex_iterator(); ++it) {
    ids.insert((*it)[1].str());
  }
  ASSERT_TRUE(ids.count("tag_name") && ids.count("static_ip")) << page.size();

  const std::string ethernet_ok =
      R"("static_mode": "1", "static_ip": "192.168.5.20", "gateway": "192.168.5.1", )"
      R"("mask": "255.255.255.0", "dns_1": "1.1.1.1", "dns_2": "")";
  const auto ethernet = [](const std::string& members) {
    return std::string(R"({"static_mode": "1", )") + members + "}";
  };
  const std::string long_name(129, 'n');
  const Refusal table[] = {
      // The live tab: the slider and the switches (the page gives these as "value").
      {"/api/setup/live/0/power", R"({"value": 999})", false},
      {"/api/setup/live/0/power", R"({"value": 30001})", false},
      {"/api/setup/live/0/power", R"({"value": "much"})", false},
      {"/api/setup/live/0/power", R"({"value": null})", false},
      {"/api/setup/live/0/power", "{}", false},
      {"/api/setup/live/0/locked", R"({"value": "maybe"})", false},
      {"/api/setup/live/0/pause", R"({"value": 2})", false},
      {"/api/setup/live/0/pause", R"({"value": true, "x": 1})", false},
      {"/api/setup/live/0/pause", "[true]", false},
      // The network tab: each address rule, each text rule, and the Wi-Fi and APN settings.
      {"/api/setup/network/ethernet",
       ethernet(R"("static_ip": "999.1.1.1", "gateway": "10.0.0.1", "mask": "255.0.255.0", )"
                R"("dns_1": "", "dns_2": "dns")")},
      {"/api/setup/network/ethernet",
       ethernet(R"("static_ip": "10.0.0.0", "gateway": "10.9.0.1", "mask": "255.255.255.0", )"
                R"("dns_1": "224.0.0.1", "dns_2": "")")},
      {"/api/setup/network/ethernet",
       ethernet(R"("static_ip": "127.0.0.1", "gateway": "10.0.0.255", "mask": "255.255.255.0", )"
                R"("dns_1": "0.0.0.0", "dns_2": "255.255.255.255")")},
      {"/api/setup/network/ethernet",
       R"({"static_mode": "2", "static_ip": "", "gateway": "", "mask": "", "dns_1": "", )"
       R"("dns_2": ")" +
           std::string(300, '1') + R"("})"},
      {"/api/setup/network/ethernet", R"({"static_mode": "1", "static_ip": 5, "gateway": null})"},
      {"/api/setup/network/ethernet", "{" + ethernet_ok + R"(, "dhcp": true})", false},
      // (This charger's page has no Wi-Fi sub-tab; its route is there for the shared pages.)
      {"/api/setup/network/wifi", R"({"ssid": "Workshop", "wifisecret": "short"})", false},
      {"/api/setup/network/wifi",
       R"({"ssid": ")" + std::string(33, 's') + R"(", "wifisecret": "pass-phrase-1"})", false},
      {"/api/setup/network/wifi", R"({"ssid": 7})", false},
      {"/api/setup/network/mobile", R"({"manual_apn": ")" + std::string(101, 'a') + R"("})"},
      {"/api/setup/network/mobile", R"({"manual_apn": null})"},
      // The RFID tab: names and codes as the route and the card service refuse them.
      {"/api/setup/rfid/register", R"({"rfid_register_tag": ""})"},
      {"/api/setup/rfid/register", R"({"rfid_register_tag": "null"})"},
      {"/api/setup/rfid/register", R"({"rfid_register_tag": "two\nlines"})"},
      {"/api/setup/rfid/register", R"({"rfid_register_tag": ")" + long_name + R"("})"},
      {"/api/setup/rfid/register", R"({"rfid_register_tag": 4})"},
      {"/api/setup/rfid/enable", R"({"rfid_enable": "maybe"})"},
      {"/api/setup/rfid/add", R"({"tag_name": "", "tag_id": "0A1B2C3D"})"},
      {"/api/setup/rfid/add", R"({"tag_name": "Desk", "tag_id": "0A1B2C"})"},
      {"/api/setup/rfid/add", R"({"tag_name": "Desk", "tag_id": "card-7"})"},
      {"/api/setup/rfid/add", R"({"tag_name": "Tab\there", "tag_id": "0a1b2c3d"})"},
      {"/api/setup/rfid/add", R"({"tag_name": ")" + long_name + R"(", "tag_id": "0a1b2c3d"})"},
      {"/api/setup/rfid/add", R"({"tag_name": "Desk"})"},
      {"/api/setup/rfid/delete/card-7", "", false},
      {"/api/setup/rfid/antenna_gain", R"({"antenna_gain": "high"})"},
      {"/api/setup/rfid/antenna_gain", R"({"antenna_gain": "9"})"},
      {"/api/setup/rfid/antenna_gain", R"({"antenna_gain": 5})"},
      // The system tab.
      {"/api/setup/system/language", R"({"language": "eleven"})"},
      {"/api/setup/system/language", R"({"language": 1})"},
      {"/api/setup/system/phase_map", R"({"phase_map": {"L1": 1, "L2": 1, "L3": null}})"},
      {"/api/setup/system/phase_map", R"({"phase_map": {"L1": 4, "L2": 2, "L3": 0}})"},
      {"/api/setup/system/phase_map", R"({"phase_map": {"L2": 2}})"},
      {"/api/setup/system/phase_map", R"({"phase_map": [1, 2, 3]})"},
      {"/api/setup/system/timezone", R"({"timezone": "Mars/Olympus"})"},
      {"/api/setup/system/timezone", R"({"timezone": 5})"},
      {"/api/setup/system/timezone", "{}"},
      {"/api/setup/system/credentials",
       R"({"credential_user": "abc", "credential_password": "seven77"})"},
      {"/api/setup/system/credentials",
       R"({"credential_user": "installer", "credential_password": ")" + std::string(65, 'p') +
           R"("})"},
      // The OCPP tab.
      {"/api/setup/ocpp/general", R"({"ocpp": 2, "ocpp_addr": "", "ocpp_id": ""})"},
      {"/api/setup/ocpp/general", R"({"ocpp": 1, "ocpp_addr": ""})"},
      {"/api/setup/ocpp/general", R"({"ocpp": 1, "ocpp_addr": "not a url", "ocpp_id": "CP 1"})"},
      {"/api/setup/ocpp/freemode", R"({"ocpp_freemode": 1, "ocpp_freemode_rfid": ""})"},
      {"/api/setup/ocpp/freemode", R"({"ocpp_freemode": 1})"},
      {"/api/setup/ocpp/freemode", R"({"ocpp_freemode": 5})"},
  };
  std::set<std::string> messages;
  for (const Refusal& r : table) {
    const std::string what = std::string(r.target) + " " + r.body;
    const HttpReply reply = browser.post_json(r.target, r.body, token);
    ASSERT_EQ(reply.status, 400) << what << "\n" << reply.body;
    const Json fields = body(reply).value("fields", Json());
    ASSERT_TRUE(fields.is_object() && !fields.empty()) << what << "\n" << reply.body;
    for (const auto& [name, message] : fields.items()) {
      ASSERT_TRUE(message.is_string()) << what;
      const std::string text = message.get<std::string>();
      messages.insert(text);
      EXPECT_FALSE(std::regex_search(text, kInternalName)) << what << "\n" << name << ": " << text;
      if (r.placed) {
        EXPECT_TRUE(ids.count(name) || kPlacedByScript.count(name))
            << what << "\n"
            << name << " is no field of the page";
      }
    }
  }
  std::string walked;
  for (const std::string& text : messages) {
    walked += (walked.empty() ? "" : "\n") + text;
  }
  RecordProperty("messages", walked);
  // The walk met the rules of each layer: the route's schema, the store's and the card
  // service's in the supervisor, the cross-field rule of free mode.
  for (const char* seen : {"Not a dotted IPv4 address.", "Enter a name for the card.",
                           "Not a card id: 8, 14 or 20 hexadecimal digits.", "Not a valid integer.",
                           "Phases can only be mapped once",
                           "Enter the ID tag that charges run under in free mode."}) {
    EXPECT_TRUE(messages.count(seen)) << seen;
  }
}

}  // namespace
}  // namespace dcf::morlan::webserver
