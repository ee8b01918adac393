// The set-up group's generic reads over real HTTP: this process serves the web application and
// calls the command API; the supervisor's side (listener, station commands and services) runs in
// a forked child on the Redis pair.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "api/chargebox.hpp"
#include "api/command_registry.hpp"
#include "config/handler.hpp"
#include "log/live/live_log_ticket.hpp"
#include "redis_utils/pubsub.hpp"
#include "redis_utils/redis_interface.hpp"
#include "src/api/command_registry.hpp"
#include "src/ui_resources/ui_definitions.hpp"
#include "src/webserver/morlan_webserver_provider.hpp"
#include "src/webserver/setup.hpp"
#include "tests/api/api_fixture.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/process_stop.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/webserver/setup/setup_server.hpp"
#include "tests/webserver/setup/setup_world.hpp"
#include "tests/webserver/web_fixture.hpp"
#include "toolbox/text.hpp"
#include "webserver/webapp.hpp"

namespace dcf::morlan::webserver {
namespace {

using dcf::testing::Browser;
using dcf::testing::HttpReply;
namespace test = dcf::webserver::test;

using SetupRoutes = testing::SetupServer;

TEST_F(SetupRoutes, GenericReadsAnswerTheSupervisorsValuesOrItsErrors) {
  serve(*caller);
  Browser browser = logged_in();
  // Called for its effect: counting reads the channel empty, so the count further down covers just
  // the reads made after the log-in.
  sent_requests();

  const HttpReply live = browser.get("/api/setup/live/0");
  EXPECT_EQ(live.status, 200);
  std::vector<std::string> keys;
  const Json live_values = body(live);
  // The expected list is not alphabetical, so the check holds the reply's own key order as well as
  // its keys.
  for (const auto& [key, value] : live_values.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"pause", "power", "locked", "charging_time", "measures_card",
                                      "measurer_error_locked", "charge_state"}));
  const HttpReply ocpp = browser.get("/api/setup/ocpp");
  EXPECT_EQ(ocpp.status, 200);
  EXPECT_TRUE(body(ocpp).contains("ocpp_addr"));

  // A connector the station lacks, or none for the live tab, is not asked of the supervisor.
  dcf::testing::LogCapture web_log("WebApp", dcf::log::WARNING);
  dcf::testing::LogCapture api_log("ChargeboxApi", dcf::log::WARNING);
  // With one connector, numbered 0, the number 1 is the first to be refused. 4294967296 is 2 to
  // the power 32, which would become the valid 0 if it were cut to 32 bits; the message must still
  // show it whole.
  const std::pair<const char*, const char*> no_connector[] = {
      {"/api/setup/live/1", "Invalid connector ID 1"},
      {"/api/setup/live/99", "Invalid connector ID 99"},
      {"/api/setup/network/5", "Invalid connector ID 5"},
      {"/api/setup/home/4294967296", "Invalid connector ID 4294967296"},
      {"/api/setup/live", "Missing data for required field."},
  };
  for (const auto& [target, message] : no_connector) {
    const HttpReply reply = browser.get(target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(body(reply), testing::refused({{"connector_id", message}})) << target;
  }
  // A mistyped connector in a URL is an ordinary refusal and must leave no warning in either log.
  EXPECT_EQ(web_log.messages(), std::vector<std::string>{});
  EXPECT_EQ(api_log.messages(), std::vector<std::string>{});
  // The two are the reads of "live/0" and "ocpp"; the five refusals in between added none.
  // Counting also empties the channel again for the zero expected at the end.
  EXPECT_EQ(sent_requests(), 2);

  // A sign, a letter or a further segment keeps these paths from fitting the read rules, so the
  // status alone is checked here, not an error record.
  for (const char* target : {"/api/setup/home/-1", "/api/setup/home/a", "/api/setup/home/0/1"}) {
    EXPECT_EQ(browser.get(target).status, 404) << target;
  }
  // A key that names no tab is not asked of the supervisor.
  for (const char* target : {"/api/setup/nokey", "/api/setup/nokey/0", "/api/setup/network%0",
                             "/api/setup/Home", "/api/setup/%00"}) {
    // Keys are compared exactly: "Home" differs from "home" by case, "network%0" ends in an
    // incomplete escape, and "%00" stands for a NUL byte.
    const HttpReply reply = browser.get(target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_TRUE(body(reply).contains("error")) << target;
  }
  // The path is known for GET, so a POST to it is refused for its method with 405 and not with
  // 404.
  EXPECT_EQ(browser.post_json("/api/setup/home", "{}", browser.session()).status, 405);
  EXPECT_EQ(sent_requests(), 0);
}

TEST_F(SetupRoutes, AnonymousReadsSendNoCommandAndSilenceTimesOut) {
  serve(*caller);
  Browser anonymous(port);
  for (const char* target : {"/api/setup/home", "/api/setup/live/0", "/"}) {
    const HttpReply reply = anonymous.get(target);
    EXPECT_EQ(reply.status, 302) << target;
    // A result of 0 from rfind with position 0 means "starts with", which leaves room for a query
    // after the log-in path. A missing header becomes an empty string and fails.
    EXPECT_EQ(reply.header("Location").value_or("").rfind("/api/setup/login", 0), 0u) << target;
  }
  EXPECT_EQ(sent_requests(), 0);

  stop_serving();
  // The child is held, not ended: it keeps its place but answers nothing until the SIGCONT below.
  ASSERT_TRUE(dcf::testing::stop_process(supervisor.pid()));
  // A wait of half a second keeps the test short, and its length reappears in the error text
  // checked at the end.
  const auto impatient = dcf::api::testing::make_station_caller({.req_timeout = 0.5});
  serve(*impatient);
  // This goes through while the supervisor is held, which shows that logging in needs no answer
  // from it.
  Browser browser = logged_in();
  const HttpReply silent = browser.get("/api/setup/home");
  // Resumed before the reply is examined, because at("error") throws when the member is missing
  // and would leave the child held.
  supervisor.signal(SIGCONT);
  EXPECT_EQ(silent.status, 500);
  const std::string error = body(silent).at("error");
  // The beginning and the "timed out" part are checked separately, and the text between them is
  // left open.
  EXPECT_TRUE(error.starts_with("Command processing failed: Request ")) << error;
  EXPECT_NE(error.find(" timed out after 0.5s"), std::string::npos) << error;
}

TEST_F(SetupRoutes, FixedPathsAndTheSliderBounds) {
  serve(*caller);
  // Read after serve(), once the groups are built. The slider is the second field of the live
  // layout, and std::get throws if another kind of field stands there.
  const auto& slider =
      std::get<dcf::webserver::SliderField>(ui_resources::UI_FIELDS().at("live").at(1));
  EXPECT_EQ(slider.min_val, 1000);
  EXPECT_EQ(slider.max_val, 30000);
  Browser browser = logged_in();
  sent_requests();
  // The log-in route's own answer to a logged-in browser: on to the set-up page.
  const HttpReply login = browser.get("/api/setup/login");
  EXPECT_EQ(login.status, 302);
  EXPECT_EQ(login.header("Location"), "/");
  EXPECT_EQ(browser.get("/api/setup/logout").status, 302);
  // Counted from the call above that emptied the channel: neither the redirect nor the log-out
  // sends a command.
  EXPECT_EQ(sent_requests(), 0);
}

// The application's rules in their order: the static files', "/", then the group "setup" in
// the order its route sets join it.
TEST_F(SetupRoutes, TheEndpointListKeepsTheRegistrationOrder) {
  serve(*caller);
  std::vector<std::string> rules;
  // Each rule is flattened to "endpoint methods pattern", so one comparison covers all three parts
  // and the order.
  for (const auto& rule : web->app().url_map().rules()) {
    rules.push_back(rule.endpoint + " " + toolbox::join(rule.methods, ",") + " " +
                    rule.pattern.text());
  }
  // GET /api/setup/login also fits the <string:key> rule that stands before it, yet the other
  // tests get the log-in route's answer there. The order of this list is therefore not by itself
  // the order in which paths are matched.
  const std::vector<std::string> expected = {
      "static GET /static/<path:filename>",
      "setup_entrypoint.main GET /",
      "setup.get_setup_data GET /api/setup/<string:key>/<int:connector_id>",
      "setup.get_setup_data GET /api/setup/<string:key>",
      "setup.login GET,POST /api/setup/login",
      "setup.logout GET /api/setup/logout",
      "setup.reboot POST /api/setup/home/reboot",
      "setup.action_locked POST /api/setup/live/<int:connector_id>/locked",
      "setup.action_pause POST /api/setup/live/<int:connector_id>/pause",
      "setup.action_slider POST /api/setup/live/<int:connector_id>/power",
      "setup.action_ocpp_general POST /api/setup/ocpp/general",
      "setup.action_ocpp_freemode POST /api/setup/ocpp/freemode",
      "setup.set_ethernet_config POST /api/setup/network/ethernet",
      "setup.set_wifi_config POST /api/setup/network/wifi",
      "setup.set_mobile_config POST /api/setup/network/mobile",
      "setup.register POST /api/setup/rfid/register",
      "setup.enable POST /api/setup/rfid/enable",
      "setup.add POST /api/setup/rfid/add",
      "setup.delete_rfid_tag POST /api/setup/rfid/delete/<rfid_tag>",
      "setup.rfid_autocalibrate POST /api/setup/rfid/rfid_autocalibrate",
      "setup.antenna_gain POST /api/setup/rfid/antenna_gain",
      "setup.download_log_file GET /api/setup/log_file",
      "setup.live_log_ticket POST /api/setup/log/ticket",
      "setup.upload_file GET,POST /api/setup/upload",
      "setup.get_charges GET /api/setup/charges",
      "setup.download_csv GET /api/setup/charges/download_csv",
      "setup.update_language POST /api/setup/system/language",
      "setup.update_phase_map POST /api/setup/system/phase_map",
      "setup.update_timezone POST /api/setup/system/timezone",
      "setup.update_credentials POST /api/setup/system/credentials",
  };
  EXPECT_EQ(rules, expected);
}

// The live log opens for a ticket that only a logged-in page gets, bound to the page's origin
// (the Host it asked) and session, and good for one opening; the session's record, which the
// live-log server reads, ends with the session.
TEST_F(SetupRoutes, TheLiveLogTicketIsForALoggedInPageOfItsHost) {
  serve(*caller);
  Browser anonymous(port);
  // This request has no token either, so the 302 in place of a 403 shows that the log-in is
  // checked before the token.
  EXPECT_EQ(anonymous.request("POST", "/api/setup/log/ticket").status, 302);
  Browser browser = logged_in();
  EXPECT_EQ(browser.request("POST", "/api/setup/log/ticket").status, 403);  // no CSRF header
  const HttpReply reply =
      browser.request("POST", "/api/setup/log/ticket", {{"X-CSRF-Token", page_token(browser)}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string ticket = body(reply).at("ticket");
  // Redeemed straight from the volatile Redis, where the web process left it. This uses up the
  // ticket, which is why the second attempt below must come back empty.
  const std::optional<dcf::log::LiveLogTicket> issued =
      dcf::log::redeem_live_log_ticket(volatile_ri, ticket);
  ASSERT_TRUE(issued.has_value());
  // The expected origin has no port, although the browser reached the server on `port`.
  EXPECT_EQ(issued->origin, "http://127.0.0.1");
  EXPECT_FALSE(dcf::log::redeem_live_log_ticket(volatile_ri, ticket).has_value());
  // Asked before the log-out too, since the false answer after it would prove nothing if the
  // record had never existed.
  EXPECT_TRUE(dcf::log::live_log_session_lives(volatile_ri, issued->session));
  EXPECT_EQ(browser.get("/api/setup/logout").status, 302);
  EXPECT_FALSE(dcf::log::live_log_session_lives(volatile_ri, issued->session));
  EXPECT_EQ(sent_requests(), 0);
}

// The field ids that the page draws: every sub-tab's and the live layout's.
std::vector<std::string> drawn_field_ids(const Json& render_data) {
  std::vector<std::string> ids;
  for (const Json& tab : render_data.at("tabs")) {
    if (!tab.contains("render_element")) {
      continue;
    }
    // The data has two shapes. In a tab with sub-tabs an item is a group holding its own "data"
    // list of fields; otherwise the item is itself a field, and it is wrapped in an array of one
    // so that the same inner loop serves both.
    const Json& element = tab.at("render_element");
    const bool sub_tabs = element.at("render_type") == "sub_tabs_tab_nav";
    for (const Json& item : element.at("data")) {
      for (const Json& field : sub_tabs ? item.at("data") : Json::array({item})) {
        // Duplicates are kept, and at() throws on a field without an id.
        ids.push_back(field.at("id"));
      }
    }
  }
  return ids;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search goes on one character after each hit, so overlapping hits count: "aa" occurs twice
  // in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(SetupRoutes, ThePageDrawsTheRecordsAndNoStoredValue) {
  // The stored values are distinctive, so that finding one in the page could hardly be a chance
  // match with its own text. They are written before the application is served.
  config::ConfigHandler::instance().set_config("BASIC", "wifi_static",
                                               Json{{"static_mode", true},
                                                    {"static_ip", "192.168.77.20"},
                                                    {"mask", "255.255.255.0"},
                                                    {"dns_1", "9.9.9.9"},
                                                    {"dns_2", "1.0.0.1"}});
  config::ConfigHandler::instance().set_config("NETWORK", "manual_apn", "apn.unique.example");
  // A label with markup characters, drawn as text; the records' own markup goes in as it is.
  auto& charger_id =
      std::get<dcf::webserver::LabelField>(ui_resources::ui_fields_for_update().at("home").at(0));
  // charger_id refers into the field table that the whole process shares, so the old label is kept
  // to be put back.
  const std::string label = charger_id.label;
  charger_id.label = "Connector <A> & \"B\"";
  serve(*caller);
  Browser browser = logged_in();
  const HttpReply page = browser.get("/");
  // Restored right after the page is fetched and before the first ASSERT, which would leave the
  // test early and pass the changed label on to later tests in this process.
  charger_id.label = label;

  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("Content-Type").value_or("").rfind("text/html", 0), 0u);
  const std::string& html = page.body;
  // The label holds all four characters that matter, and each must arrive as its entity; the next
  // check makes sure that the raw form is absent.
  EXPECT_NE(html.find("Connector &lt;A&gt; &amp; &quot;B&quot;"), std::string::npos);
  EXPECT_EQ(html.find("Connector <A>"), std::string::npos);
  // The counterpart: markup that belongs to the records must not be escaped.
  EXPECT_NE(html.find("<div class=\"cardCol h-auto mb-3\">"), std::string::npos);
  // A missing tag and an empty token both end as an empty string, so either one fails.
  EXPECT_FALSE(
      dcf::testing::html_attribute_of(html, "name=\"csrf-token\"", "content").value_or("").empty());
  EXPECT_NE(html.find("data-num-connectors=\"1\""), std::string::npos);
  std::size_t at = 0;
  for (const char* label :
       {"Home", "Live", "Log", "Network", "RFID", "OCPP", "System", "Charges", "Update"}) {
    // Each search starts at the previous hit, so the tabs must also stand in this order. After a
    // miss `at` is npos and the later labels fail too.
    at = html.find(std::string(">") + label + "</button>", at);
    EXPECT_NE(at, std::string::npos) << label;
  }
  const Json render_data = MorlanWebserverProvider().get_render_data();
  for (const std::string& id : drawn_field_ids(render_data)) {
    // The quotes around the id keep it from matching a longer id that starts the same way. The
    // count must be exactly one, since the page's scripts can address an element by id only if it
    // is unique.
    EXPECT_EQ(count_of(html, "id=\"" + id + "\""), 1u) << id;
  }
  EXPECT_NE(html.find("min=\"1000\" max=\"30000\""), std::string::npos);
  EXPECT_NE(html.find("id=\"charges_table\""), std::string::npos);
  EXPECT_NE(html.find("href=\"/api/setup/log_file\""), std::string::npos);

  // The stored values come only as JSON.
  const Json network = body(browser.get("/api/setup/network"));
  EXPECT_EQ(network.at("static_ip"), "192.168.77.20");
  EXPECT_EQ(network.at("manual_apn"), "apn.unique.example");
  for (const char* stored : {"192.168.77.20", "9.9.9.9", "apn.unique.example"}) {
    EXPECT_EQ(html.find(stored), std::string::npos) << stored;
  }
}

}  // namespace
}  // namespace dcf::morlan::webserver
