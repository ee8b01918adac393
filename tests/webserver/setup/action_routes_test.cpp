// The set-up page's action routes over real HTTP: the convention every route follows, and the
// live, network and RFID routes, each refusal and success compared whole, with the commands that
// reached the request channel (the supervisor's side runs them in a forked child).
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "redis_utils/redis_interface.hpp"
#include "src/ui_resources/ui_definitions.hpp"
#include "tests/api/api_fixture.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/hostile_values.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/process_stop.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/webserver/setup/setup_server.hpp"

namespace dcf::morlan::webserver {
namespace {

using dcf::testing::Browser;
using dcf::testing::HttpHeaders;
using dcf::testing::HttpReply;
using testing::refused;
using toolbox::Json;

// One request of a table and what it must give.
struct Case {
  // Path of the request, with the connector or card id already in it.
  const char* target;
  // Sent exactly as written, so a row can also hold broken JSON or nothing.
  std::string body;
  int status;
  // The whole reply, or null for the framework's own answers (status only).
  Json reply;
  // The members of the one command's keyword record, or null when no command may be sent.
  Json kwargs = nullptr;
  // Applies to a row that names no command; it is looked at only when the row expects one to be
  // sent.
  const char* command = "SetConfigCommand";
};

// The reply to a failure that belongs to no single member of the body. Refusals of particular
// members are built with refused() instead.
Json error(const std::string& text) {
  return Json{{"error", text}};
}

Json msg(const std::string& text) {
  return Json{{"msg", text}};
}

// Serves the set-up pages for each test and compares a reply together with the commands it caused.
// The commands are read from the request channel and used up by reading, so every check has to
// take its own before the next request is sent.
class ActionRoutes : public testing::SetupServer {
 protected:
  void SetUp() override {
    testing::SetupServer::SetUp();
    // A skip or a failed assertion in the base SetUp returns only from that function and not from
    // this one, so the result must be asked for before anything is served.
    if (ready()) {
      serve(*caller);
    }
  }

  // A logged-in browser and its header token.
  struct Session {
    Browser browser;
    std::string token;
  };
  Session session() {
    Browser browser = logged_in();
    std::string token = page_token(browser);
    EXPECT_FALSE(token.empty());
    // Throws away the commands that logging in and loading the page may have sent, so that the
    // first check counts only its own.
    sent_commands(0.05);
    return Session{std::move(browser), std::move(token)};
  }

  void check(Session& s, const Case& c) {
    const HttpReply reply = s.browser.post_json(c.target, c.body, s.token);
    expect_reply(reply, c);
  }

  void expect_reply(const HttpReply& reply, const Case& c) {
    const std::string what = std::string(c.target) + " " + c.body;
    EXPECT_EQ(reply.status, c.status) << what << "\n" << reply.body;
    if (!c.reply.is_null()) {
      EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/json") << what;
      // The serialised texts are compared and not the values, so the type matters too: 1 and true
      // differ here.
      EXPECT_EQ(toolbox::dump_json(body(reply)), toolbox::dump_json(c.reply)) << what;
    }
    // Read for refusals as well, where the point is that nothing was sent.
    const std::vector<Json> sent = sent_commands(0.05);
    if (c.kwargs.is_null()) {
      EXPECT_TRUE(sent.empty()) << what << ": " << sent.size() << " sent";
      return;
    }
    // Must stop here on a wrong count, because the lines below read the first element.
    ASSERT_EQ(sent.size(), 1U) << what;
    EXPECT_EQ(sent[0].at("class"), c.command) << what;
    // Only the members that the row names are compared. A missing one is replaced by a marker
    // text, so an expected null differs from a member that is not there. An empty object is not
    // null: it still requires the one command with the right class, but checks none of its
    // members.
    for (const auto& [key, value] : c.kwargs.items()) {
      EXPECT_EQ(toolbox::dump_json(sent[0].at("kwargs").value(key, Json("<absent>"))),
                toolbox::dump_json(value))
          << what << " " << key;
    }
  }

  // Gives the raw protocol answer: "$1\r\n0\r\n" is a string of 1 byte, "0", and "$-1\r\n" would
  // mean that the key does not exist.
  std::string stored(const std::string& key) {
    return dcf::testing::RedisPair::get().persistent_server().command({"GET", key});
  }

  // Every key of the persistent server with its value's serialised form.
  std::map<std::string, std::string> stored_settings() {
    auto& pair = dcf::testing::RedisPair::get();
    std::map<std::string, std::string> all;
    // DUMP works for a key of any type, so plain settings and the hashes of cards are covered
    // alike. The map sorts by key, so two snapshots compare equal whatever order the server lists
    // its keys in.
    for (const std::string& key : redis_utils::RedisInterface(pair.persistent_socket()).keys()) {
      all[key] = pair.persistent_server().command({"DUMP", key});
    }
    return all;
  }
};

// The answer to a body that is valid JSON but not an object, such as null, a list or a bare
// string.
const Json kInvalidInput = refused({{"_schema", "Invalid input type."}});

TEST_F(ActionRoutes, TheConventionGuardsReadsAndAnswersInItsOrder) {
  Session s = session();
  const char* lock = "/api/setup/live/0/locked";
  // The command gets the numbers 1 and 0: the body's true is turned into 1, and the connector
  // comes from the path.
  const Json locked_on = {{"section", "BASIC"}, {"pty", "locked"}, {"value", 1}, {"conn_id", 0}};

  // Guards: the log-in, then the CSRF header, then the connector id, before the body is read.
  Browser anonymous(port);
  // The token is a valid one from the logged-in session, yet the answer is the redirect to the
  // log-in page: the log-in is checked first, and the token does not stand in for it.
  const HttpReply redirected = anonymous.post_json(lock, R"({"value": true})", s.token);
  EXPECT_EQ(redirected.status, 302);
  // rfind with start 0 can match only at the very beginning, so this tests for a prefix and leaves
  // room for the "next" query behind it.
  EXPECT_EQ(redirected.header("Location").value_or("").rfind("/api/setup/login", 0), 0U);
  EXPECT_EQ(sent_commands(0.05).size(), 0U);
  // One request without the header and one with a wrong value; both are refused in the same way.
  for (const std::optional<std::string>& token :
       {std::optional<std::string>(), std::optional<std::string>("not-the-token")}) {
    EXPECT_EQ(s.browser.post_json(lock, R"({"value": true})", token).status, 403);
  }
  EXPECT_EQ(sent_commands(0.05).size(), 0U);

  // The first row has two things wrong, the connector and the body, and the answer names the
  // connector: that shows the order of the checks. The next two rows have a good connector and an
  // unreadable body, which the framework answers itself, so only the status is compared.
  const Case table[] = {
      {"/api/setup/live/1/locked", "{broken", 400, error("Invalid connector ID 1")},
      {lock, "", 400, nullptr},
      {lock, "{broken", 400, nullptr},
      {lock, "null", 400, kInvalidInput},
      {lock, "[true]", 400, kInvalidInput},
      {lock, R"("true")", 400, kInvalidInput},
      {lock, "{}", 400, refused({{"value", "Missing data for required field."}})},
      {lock, R"({"value": null})", 400, refused({{"value", "Field may not be null."}})},
      // Keys in single quotes, or in double quotes when they hold a single quote and no double
      // quote; inside, the enclosing quote and backslashes escaped.
      {lock, R"({"value": true, "it's": 1})", 400, refused({{"it's", "Unknown field."}})},
      {lock, R"({"value": true, "a'b\"c\\d": 1})", 400, refused({{"a'b\"c\\d", "Unknown field."}})},
      {lock, R"({"value": true})", 200, msg("Lock successful!"), locked_on},
  };
  for (const Case& c : table) {
    check(s, c);
  }
  // Bodies that do not declare JSON: a form, and none at all.
  for (const auto& [headers, body] :
       {std::pair<HttpHeaders, std::string>{{{"Content-Type", "application/x-www-form-urlencoded"}},
                                            "value=1"},
        {{{"Content-Length", "0"}}, ""}}) {
    HttpHeaders with_token = headers;
    // With the right token the request gets past the CSRF check, so the 415 is due to the type of
    // the body.
    with_token.emplace_back("X-CSRF-Token", s.token);
    EXPECT_EQ(s.browser.request("POST", lock, with_token, body).status, 415) << body;
  }
  EXPECT_EQ(sent_commands(0.05).size(), 0U);
  EXPECT_EQ(s.browser.get(lock).status, 405);
}

TEST_F(ActionRoutes, ASilentSupervisorEndsInTheCommandApisTimeOut) {
  // The server started in SetUp calls through the usual caller. It is stopped so that serve() can
  // start again with one that gives up after 0.5 seconds.
  stop_serving();
  ASSERT_TRUE(dcf::testing::stop_process(supervisor.pid()));
  const auto impatient = dcf::api::testing::make_station_caller({.req_timeout = 0.5});
  serve(*impatient);
  Session s = session();
  const HttpReply pause =
      s.browser.post_json("/api/setup/live/0/pause", R"({"value": false})", s.token);
  const HttpReply wifi = s.browser.post_json(
      "/api/setup/network/wifi", R"({"ssid": "Workshop", "wifisecret": "pass-phrase-1"})", s.token);
  // The child runs again before the replies are examined, so a failed expectation below cannot
  // leave it halted.
  supervisor.signal(SIGCONT);
  for (const HttpReply& reply : {pause, wifi}) {
    EXPECT_EQ(reply.status, 500);
    const std::string text = body(reply).at("error");
    // The whole text reads "Command processing failed: Request", then the uuid, then "timed out
    // after 0.5s". It is checked in two parts because the uuid differs each time.
    EXPECT_TRUE(text.starts_with("Command processing failed: Request ")) << text;
    EXPECT_NE(text.find(" timed out after 0.5s"), std::string::npos) << text;
    // The request is named by its uuid alone: no argument, no pass phrase.
    EXPECT_EQ(text.find("pass-phrase-1"), std::string::npos) << text;
    EXPECT_EQ(text.find("Workshop"), std::string::npos) << text;
  }
}

TEST_F(ActionRoutes, LiveRoutes) {
  Session s = session();
  const char* power = "/api/setup/live/0/power";
  // Builds the keyword record expected for a setting of connector 0; a slider value or a switch
  // state is the only part that varies besides the name.
  const auto set = [](const char* pty, const Json& value) {
    return Json{{"section", "BASIC"}, {"pty", pty}, {"value", value}, {"conn_id", 0}};
  };
  const Json range_1000 = refused(
      {{"value", "Must be greater than or equal to 1000 and less than or equal to 30000."}});
  const Json slider_ok = msg("Changed slider value successfully!");
  // Both ends of the range are allowed, so 1000 and 30000 pass while 999 and 30001 do not. A
  // number may come as text, and a fraction is cut off, not rounded: 5000.9 gives 5000. The
  // switches accept words such as "yes" and "off" as well as 1, but not 2, and a boolean is not
  // taken for a number.
  const Case table[] = {
      {"/api/setup/live/1/power", R"({"value": 2000})", 400, error("Invalid connector ID 1")},
      {"/api/setup/live/1/pause", R"({"value": true})", 400, error("Invalid connector ID 1")},
      {power, R"({"value": 1000})", 200, slider_ok, set("power", 1000)},
      {power, R"({"value": 30000})", 200, slider_ok, set("power", 30000)},
      {power, R"({"value": 999})", 400, range_1000},
      {power, R"({"value": 30001})", 400, range_1000},
      {power, R"({"value": "5000"})", 200, slider_ok, set("power", 5000)},
      {power, R"({"value": 5000.9})", 200, slider_ok, set("power", 5000)},
      {power, R"({"value": true})", 400, refused({{"value", "Not a valid integer."}})},
      {"/api/setup/live/0/locked", R"({"value": "yes"})", 200, msg("Lock successful!"),
       set("locked", 1)},
      {"/api/setup/live/0/locked", R"({"value": "off"})", 200, msg("Lock successful!"),
       set("locked", 0)},
      {"/api/setup/live/0/locked", R"({"value": 2})", 400,
       refused({{"value", "Not a valid boolean."}})},
      {"/api/setup/live/0/locked", R"({"value": true, "x": 2})", 400,
       refused({{"x", "Unknown field."}})},
      {"/api/setup/live/0/pause", R"({"value": 1})", 200, msg("Pause successful!"),
       set("pause", 1)},
      {"/api/setup/live/0/pause", R"({"value": false})", 200, msg("Pause successful!"),
       set("pause", 0)},
  };
  for (const Case& c : table) {
    check(s, c);
  }
  // The last row switched the pause off, and the stored value is the 0 that its command carried.
  // The connector's number is part of the section in the key.
  EXPECT_EQ(stored("cfg:BASIC0.pause"), "$1\r\n0\r\n");

  // The bounds are read from the record at every request; the supervisor's store still checks
  // the value against the station's own limits.
  auto& slider =
      std::get<dcf::webserver::SliderField>(ui_resources::ui_fields_for_update().at("live").at(1));
  // The field is found by its position, so its id is checked before its bounds are changed. It is
  // held by reference: the change reaches the record that the routes in this process read.
  ASSERT_EQ(slider.id, "power");
  slider.min_val = 2000;
  slider.max_val = 3000;
  const Json range_2000 =
      refused({{"value", "Must be greater than or equal to 2000 and less than or equal to 3000."}});
  // The values keep their earlier conversions under the new bounds: 2500.9 is cut to 2500, while
  // 1999 and 3001, inside the former range, are now refused.
  const Case changed[] = {
      {power, R"({"value": "2500"})", 200, slider_ok, set("power", 2500)},
      {power, R"({"value": 2500.9})", 200, slider_ok, set("power", 2500)},
      {power, R"({"value": 1999})", 400, range_2000},
      {power, R"({"value": 3001})", 400, range_2000},
  };
  for (const Case& c : changed) {
    check(s, c);
  }
  // The record is shared by the whole process, so the usual bounds are put back for the tests that
  // follow.
  slider.min_val = 1000;
  slider.max_val = 30000;
}

// Input that the route's schema lets through and the supervisor refuses (the store's rules of a
// setting, the card service's rules) is answered as the route's own refusals are, each message
// at the body's member; nothing is stored.
TEST_F(ActionRoutes, RefusalsOfTheSupervisorAnswerInTheOneForm) {
  Session s = session();
  // Slider bounds wider than the station's limits, as a record that no longer agrees with them.
  auto& slider =
      std::get<dcf::webserver::SliderField>(ui_resources::ui_fields_for_update().at("live").at(1));
  ASSERT_EQ(slider.id, "power");
  // With 0 to 50000 allowed by the page, 50 and 30001 pass the route's own check and travel to the
  // supervisor, whose limits of 1000 and 30000 then refuse them.
  slider.min_val = 0;
  slider.max_val = 50000;
  const char* power = "/api/setup/live/0/power";
  const auto set_power = [](int watts) {
    return Json{{"section", "BASIC"}, {"pty", "power"}, {"value", watts}, {"conn_id", 0}};
  };
  const char* wifi = "/api/setup/network/wifi";
  const char* add = "/api/setup/rfid/add";
  const char* window = "/api/setup/rfid/register";
  // A 400 together with a keyword record means that the command was sent and the supervisor
  // refused it. The message has to come back under the name used in the body, even where the
  // command calls it differently: "password" returns as "wifisecret" and "tag" as
  // "rfid_register_tag". The lengths lie just past their limits: 33 bytes for a network name of at
  // most 32, and 101 characters for an APN of at most 100.
  const Case table[] = {
      {power, R"({"value": 50})", 400,
       refused({{"value", "Power less than minimum allowed (min_power_fb): 1000"}}), set_power(50)},
      {power, R"({"value": 30001})", 400,
       refused({{"value", "Power greater than maximum allowed (max_power_fb): 30000"}}),
       set_power(30001)},
      {wifi, R"({"ssid": "Workshop", "wifisecret": "short"})", 400,
       refused({{"wifisecret",
                 "A WPA pass phrase is 8 to 63 printable ASCII characters or 64 hexadecimal "
                 "digits, or empty."}}),
       Json{{"ssid", "Workshop"}}, "SetWpaConfigCommand"},
      {wifi, R"({"ssid": ")" + std::string(33, 's') + R"(", "wifisecret": "pass-phrase-1"})", 400,
       refused({{"ssid", "A network name (SSID) is at most 32 bytes."}}),
       Json{{"password", "pass-phrase-1"}}, "SetWpaConfigCommand"},
      {"/api/setup/network/mobile", R"({"manual_apn": ")" + std::string(101, 'a') + R"("})", 400,
       refused({{"manual_apn", "APN longer than 100 characters"}}), Json::object(),
       "SetMobileApnCommand"},
      {add, R"({"tag_name": "Desk Card", "tag_id": "0A1B2C"})", 400,
       refused({{"tag_id", "Not a card id: 8, 14 or 20 hexadecimal digits."}}),
       Json{{"tag_id", "0A1B2C"}}, "AddRfidTagCommand"},
      {add, R"({"tag_name": "", "tag_id": "0A1B2C3D"})", 400,
       refused({{"tag_name", "Enter a name for the card."}}), Json{{"tag_name", ""}},
       "AddRfidTagCommand"},
      {window, R"({"rfid_register_tag": ""})", 400,
       refused({{"rfid_register_tag", "Enter a name for the card."}}), Json{{"tag", ""}},
       "RegisterRfidCommand"},
      // The card rules' own refusal, as on every road: refused before any command is sent.
      {window, R"({"rfid_register_tag": "null"})", 400,
       refused({{"rfid_register_tag", "Not a card name: \"null\" stands for a card without one."}}),
       nullptr},
  };
  // Taken after the log-in and just before the first row, so a difference at the end can come only
  // from the refused requests.
  const auto before = stored_settings();
  for (const Case& c : table) {
    check(s, c);
  }
  // Put back before the final comparisons, as the record is shared with the other tests.
  slider.min_val = 1000;
  slider.max_val = 30000;
  EXPECT_EQ(stored_settings(), before);
  // No registration window opened: none is stored, or the closed one.
  const std::string window_tag =
      dcf::testing::RedisPair::get().volatile_server().command({"HGET", "rfid:reg_mode", "tag"});
  // The first form is a missing field, the second the four-byte text "null". That text marks a
  // window without a card name, which is why "null" is refused as a name above.
  EXPECT_TRUE(window_tag == "$-1\r\n" || window_tag == "$4\r\nnull\r\n") << window_tag;
}

// The values refused at every other entry are refused here with the same rule's text, before any
// command is sent.
TEST_F(ActionRoutes, HostileValuesAreRefusedAsAtEveryOtherEntry) {
  namespace hostile = dcf::testing::hostile;
  Session s = session();
  // The refusal may be a null pointer; such a row checks the status and the silence of the
  // channel, but no text.
  struct Sent {
    std::string why;
    const char* target;
    std::string body;
    const char* refusal;
  };
  std::vector<Sent> sent;
  // Each name goes to both routes that accept one. The card id beside it is a valid one, so the
  // name is the only thing left to refuse.
  for (const hostile::Value& name : hostile::card_names()) {
    sent.push_back({std::string("add: ") + name.why, "/api/setup/rfid/add",
                    toolbox::dump_json(Json{{"tag_name", name.text}, {"tag_id", "0A1B2C3D"}}),
                    name.refusal});
    sent.push_back({std::string("window: ") + name.why, "/api/setup/rfid/register",
                    toolbox::dump_json(Json{{"rfid_register_tag", name.text}}), name.refusal});
  }
  for (const hostile::Value& settings : hostile::static_settings()) {
    sent.push_back({std::string("wired: ") + settings.why, "/api/setup/network/ethernet",
                    settings.text, settings.refusal});
  }
  // The number's text is placed in the body as it is and not passed through the JSON writer, so
  // its exact spelling reaches the route.
  for (const hostile::Value& number : hostile::numbers()) {
    sent.push_back({std::string("power: ") + number.why, "/api/setup/live/0/power",
                    R"({"value": )" + number.text + "}", number.refusal});
  }
  for (const Sent& c : sent) {
    const HttpReply reply = s.browser.post_json(c.target, c.body, s.token);
    EXPECT_EQ(reply.status, 400) << c.why << ": " << reply.body;
    if (c.refusal != nullptr) {
      EXPECT_TRUE(dcf::testing::hostile::mentions(body(reply), c.refusal))
          << c.why << ": " << reply.body;
    }
    // Read after every request, so a command that slipped through is reported for the value that
    // caused it.
    EXPECT_TRUE(sent_commands(0.05).empty()) << c.why;
  }
}

TEST_F(ActionRoutes, NetworkRoutes) {
  Session s = session();
  const char* ethernet = "/api/setup/network/ethernet";
  // The members without braces and without "dns_2", so that each row can leave that member out,
  // add it with a wrong type, or put an unknown one after it.
  const std::string six =
      R"("static_mode": "0", "static_ip": "192.168.5.20", "gateway": "192.168.5.1", )"
      R"("mask": "255.255.255.0", "dns_1": "9.9.9.9")";
  const std::string settings = "{" + six + R"(, "dns_2": "1.1.1.1"})";
  // The settings travel to the command as one text, written anew from the parsed body, not as
  // separate members. An empty "dns_2" is accepted in static mode, since the row with two bad
  // members gets no message about it. Quotes in the pass phrase arrive unchanged, and an empty APN
  // is valid too.
  const Case table[] = {
      {ethernet, "{" + six + "}", 400, refused({{"dns_2", "Missing data for required field."}})},
      {ethernet, "{" + six + R"(, "dns_2": "1.1.1.1", "vlan": "3"})", 400,
       refused({{"vlan", "Unknown field."}})},
      {ethernet, "{" + six + R"(, "dns_2": 1})", 400, refused({{"dns_2", "Not a valid string."}})},
      {ethernet, "{" + six + R"(, "dns_2": false})", 400,
       refused({{"dns_2", "Not a valid string."}})},
      {ethernet, "{" + six + R"(, "dns_2": null})", 400,
       refused({{"dns_2", "Field may not be null."}})},
      // Static settings the network manager could not apply: refused, nothing sent.
      {ethernet,
       R"({"static_mode": "1", "static_ip": "999.1.1.1", "gateway": "192.168.5.1", )"
       R"("mask": "255.255.0.255", "dns_1": "9.9.9.9", "dns_2": ""})",
       400,
       refused({{"static_ip", "Not a dotted IPv4 address."},
                {"mask", "Not a contiguous IPv4 netmask."}})},
      {ethernet, "[]", 400, kInvalidInput},
      {ethernet, R"("text")", 400, kInvalidInput},
      {ethernet, settings, 200, msg("Network adapter configuration set successfully!"),
       Json{{"iface_type", 3}, {"static_cfg", toolbox::dump_json(toolbox::parse_json(settings))}},
       "SetIfaceStaticCfgCommand"},
      {"/api/setup/network/wifi", R"({"ssid": "Workshop", "wifisecret": "it's a \"secret\""})", 200,
       msg("New WPA config set successfully!"),
       Json{{"ssid", "Workshop"}, {"password", "it's a \"secret\""}}, "SetWpaConfigCommand"},
      {"/api/setup/network/wifi", R"({"ssid": "Workshop"})", 400,
       refused({{"wifisecret", "Missing data for required field."}})},
      {"/api/setup/network/mobile", R"({"manual_apn": ""})", 200,
       msg("Mobile APN successfully changed!"), Json{{"apn", ""}}, "SetMobileApnCommand"},
  };
  for (const Case& c : table) {
    check(s, c);
  }
  // The text lists each refused member with its message.
  const HttpReply two = s.browser.post_json(
      ethernet,
      R"({"static_mode": "1", "static_ip": "999.1.1.1", "gateway": "192.168.5.1", )"
      R"("mask": "255.255.0.255", "dns_1": "9.9.9.9", "dns_2": ""})",
      s.token);
  // Each refused member gives "name: message", in the order of the fields, joined by "; ".
  EXPECT_EQ(body(two).at("error"),
            "static_ip: Not a dotted IPv4 address.; mask: Not a contiguous IPv4 netmask.");
  // The stored text is the rewritten form of the accepted row, preceded by its length in bytes.
  // The refused request just before must not have replaced it.
  const std::string text = toolbox::dump_json(toolbox::parse_json(settings));
  EXPECT_EQ(stored("cfg:BASIC.wifi_static"),
            "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n");
}

TEST_F(ActionRoutes, RfidRoutesOnTheReaderService) {
  Session s = session();
  const auto redis = [](std::vector<std::string> args) {
    return dcf::testing::RedisPair::get().volatile_server().command(std::move(args));
  };
  const Case table[] = {
      {"/api/setup/rfid/register", R"({"rfid_register_tag": "van__card_2"})", 200,
       msg("Sent register command successfully!"), Json{{"tag", "van  card 2"}},
       "RegisterRfidCommand"},
      {"/api/setup/rfid/register", R"({"rfid_register_tag": 7})", 400,
       refused({{"rfid_register_tag", "Not a valid string."}})},
      {"/api/setup/rfid/enable", R"({"rfid_enable": true})", 200,
       msg("Rfid enable call successful!"),
       Json{{"section", "RFID"}, {"pty", "rfid_enable"}, {"value", 1}, {"conn_id", nullptr}}},
      {"/api/setup/rfid/enable", R"({"rfid_enable": false})", 200,
       msg("Rfid enable call successful!"),
       Json{{"section", "RFID"}, {"pty", "rfid_enable"}, {"value", 0}}},
      {"/api/setup/rfid/enable", R"({"rfid_enable": "maybe"})", 400,
       refused({{"rfid_enable", "Not a valid boolean."}})},
      {"/api/setup/rfid/antenna_gain", R"({"antenna_gain": "5"})", 200,
       msg("Changed antenna gain successfully!"),
       Json{{"section", "RFID"}, {"pty", "antenna_gain"}, {"value", 5}}},
      {"/api/setup/rfid/antenna_gain", R"({"antenna_gain": " 3 "})", 200,
       msg("Changed antenna gain successfully!"),
       Json{{"section", "RFID"}, {"pty", "antenna_gain"}, {"value", 3}}},
      {"/api/setup/rfid/antenna_gain", R"({"antenna_gain": 5})", 400,
       refused({{"antenna_gain", "Not a valid string."}})},
      {"/api/setup/rfid/antenna_gain", R"({"antenna_gain": "x"})", 400,
       refused({{"antenna_gain", "Not a valid integer."}})},
      {"/api/setup/rfid/antenna_gain", R"({"antenna_gain": "9"})", 400,
       refused(
           {{"antenna_gain", "Must be greater than or equal to 0 and less than or equal to 7."}})},
      {"/api/setup/rfid/rfid_autocalibrate", "", 200, msg("Autocalibrate sent successfully!"),
       Json::object(), "AutocalibrateRFIDReader"},
      // The code goes as given; the reader service keeps codes in lower case.
      {"/api/setup/rfid/add", R"({"tag_name": "Desk Card", "tag_id": "0A1B2C3D"})", 200,
       msg("Added RFID card successfully!"),
       Json{{"tag_name", "Desk Card"}, {"tag_id", "0A1B2C3D"}}, "AddRfidTagCommand"},
      {"/api/setup/rfid/add", R"({"tag_name": "Desk Card"})", 400,
       refused({{"tag_id", "Missing data for required field."}})},
      {"/api/setup/rfid/add", R"({"tag_name": "Desk\nCard", "tag_id": "0A1B2C3D"})", 400,
       refused({{"tag_name",
                 "Not a card name: control characters and line or paragraph separators are "
                 "not allowed."}})},
      {"/api/setup/rfid/add", R"({"tag_name": "Desk Card", "tag_id": "0A1B\u00002C3D"})", 400,
       refused({{"tag_id", "Not a card id: hexadecimal digits only."}})},
      {"/api/setup/rfid/register", R"({"rfid_register_tag": "van\u001b[2J"})", 400,
       refused({{"rfid_register_tag",
                 "Not a card name: control characters and line or paragraph separators are "
                 "not allowed."}})},
  };
  for (const Case& c : table) {
    check(s, c);
  }
  // The window keeps the name from the first row, 11 bytes long; the refused names after it
  // changed nothing.
  EXPECT_EQ(redis({"HGET", "rfid:reg_mode", "tag"}), "$11\r\nvan  card 2\r\n");
  const auto persistent = [](std::vector<std::string> args) {
    return dcf::testing::RedisPair::get().persistent_server().command(std::move(args));
  };
  // The card was added with capital letters in its id, but its key is in lower case, so a look-up
  // must use that form.
  EXPECT_EQ(persistent({"HGET", "registered_rfid:0a1b2c3d", "tag_name"}), "$9\r\nDesk Card\r\n");

  // The delete route takes the code from its path, URL-decoded, whatever body comes with it.
  check(s, {"/api/setup/rfid/delete/0a1b2c3d", "[1, 2]", 200, msg("Deleted RFID successfully!"),
            Json{{"tag_id", "0a1b2c3d"}}, "DeleteRfidTagCommand"});
  // The answer 0 shows that the card's key is really gone, beyond the success message.
  EXPECT_EQ(persistent({"EXISTS", "registered_rfid:0a1b2c3d"}), ":0\r\n");
  // The id is well formed, so the command is sent. A card that is not registered is a failure of
  // the command and not a refused input, hence 500 with a plain error and not 400 with a message
  // for a member.
  check(s, {"/api/setup/rfid/delete/0badcafe", "", 500,
            error("Command processing failed: Tag '0badcafe' is not registered"),
            Json{{"tag_id", "0badcafe"}}, "DeleteRfidTagCommand"});
  // "%20" is decoded to a space before the check, which then refuses the id without sending
  // anything. The message stands under "rfid_tag", as the value comes from the path and not from
  // the body.
  check(s, {"/api/setup/rfid/delete/no%20such", "", 400,
            refused({{"rfid_tag", "Not a card id: hexadecimal digits only."}})});
  EXPECT_EQ(s.browser.get("/api/setup/rfid/add").status, 405);
}

}  // namespace
}  // namespace dcf::morlan::webserver
