// The System tab's routes over real HTTP: each refusal and success compared whole, with the
// command that reached the request channel; the credentials' two writes and their reboot request,
// and a failing second write on the supervisor's side.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/command_registry.hpp"
#include "config/handler.hpp"
#include "config/password_hash.hpp"
#include "src/webserver/morlan_webserver_provider.hpp"
#include "src/webserver/setup.hpp"
#include "system/timezone.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/webserver/setup/tab_routes.hpp"
#include "tests/webserver/web_fixture.hpp"
#include "toolbox/errors.hpp"
#include "webserver/blueprints/setup_tabs/system.hpp"
#include "webserver/blueprints/user.hpp"

namespace dcf::morlan::webserver {
namespace {

using dcf::testing::HttpReply;
using testing::refused;
using toolbox::Json;

// Stands in for the station's SetConfigCommand: the write of NETWORK user_pass fails, every other
// write is the station's.
class FailingPasswordWrite final : public dcf::api::ApiCommand {
 public:
  static constexpr std::string_view NAME = dcf::api::SetConfigCommand::NAME;
  static constexpr auto PARAMS = dcf::api::SetConfigCommand::PARAMS;
  explicit FailingPasswordWrite(dcf::api::Kwargs kwargs)
      : ApiCommand(NAME, std::move(kwargs.map)) {}

 protected:
  Json _do() override {
    if (kwargs().at("pty") == "user_pass") {
      throw dcf::RuntimeError("the password cannot be stored");
    }
    return dcf::api::SetConfigCommand(dcf::api::Kwargs{kwargs()}).do_();
  }
};

class SystemRoutes : public testing::TabRoutes {
 protected:
  Json stored(const char* section, const char* pty) {
    return config::ConfigHandler::instance().get_config(section, pty);
  }
};

const std::string kRange = "Must be greater than or equal to 1 and less than or equal to 3.";

TEST_F(SystemRoutes, EachSettingIsRefusedOrSentAsTheSchemaDeliversIt) {
  // The zone in force, which the time-zone save compares with: this machine's /etc/localtime.
  const std::string in_force =
      system::TimezoneSetter::zone_in_force(system::TimezoneSetter::system_etc());
  const std::string other = in_force == "Europe/Madrid" ? "Africa/Abidjan" : "Europe/Madrid";
  dcf::testing::FakeTools tools;
  tools.add("timedatectl", dcf::testing::FakeTools::Answer{
                               .out = "Africa/Abidjan\nEurope/Madrid\n" + in_force + "\n"});
  struct Case {
    const char* action;
    std::string body;
    int status;
    Json reply;           // null: the framework's own answer
    Json sent = nullptr;  // {"section", "pty", "value"} of the one command, or none sent
  };
  const Json language_ok = {{"msg", "Language settings changed successfully!"}};
  const Json phases_ok = {{"msg", "Phase Map configuration set properly!"}};
  // The time-zone save answers whether it restarts the station: for a zone other than the one
  // in force, whatever is stored.
  const auto zone_ok = [](bool restart) {
    return Json{{"msg", "Timezone settings changed successfully!"}, {"restart", restart}};
  };
  const auto phases = [](const Json& map) {
    return Json{{"section", "BASIC"}, {"pty", "phase_map"}, {"value", map}};
  };
  const auto zone = [](const Json& name) {
    return Json{{"section", "BASIC"}, {"pty", "timezone"}, {"value", name}};
  };
  const Json short_pass = refused({{"credential_password", "Length must be between 8 and 64."}});
  const Case table[] = {
      // With is_morlan true the hotspot password has no route.
      {"access_point_pass", R"({"access_point_pass": "hotspot-1"})", 404, nullptr},
      {"language",
       R"({"language": "1"})",
       200,
       language_ok,
       {{"section", "BASIC"}, {"pty", "language"}, {"value", "1"}}},
      {"language", R"({"language": 1})", 400, refused({{"language", "Not a valid string."}})},
      // Refused by the store's rule of the setting, in the supervisor.
      {"language",
       R"({"language": "eleven"})",
       400,
       refused({{"language", "Not a valid integer."}}),
       {{"section", "BASIC"}, {"pty", "language"}, {"value", "eleven"}}},
      {"phase_map", R"({"phase_map": {"L1": 1, "L2": 2, "L3": 3}})", 200, phases_ok,
       phases({{"L1", 1}, {"L2", 2}, {"L3", 3}})},
      {"phase_map", R"({"phase_map": {"L1": 1, "L2": null, "L3": null}})", 200, phases_ok,
       phases({{"L1", 1}, {"L2", nullptr}, {"L3", nullptr}})},
      {"phase_map", R"({"phase_map": {"L3": 1.7, "L1": "2"}})", 200, phases_ok,
       phases({{"L1", 2}, {"L3", 1}})},
      {"phase_map", R"({"phase_map": {"L1": 1, "L2": 1}})", 400,
       refused({{"phase_map", "Phases can only be mapped once"}})},
      {"phase_map", R"({"phase_map": {"L1": 2, "L2": 2, "L3": 4}})", 400,
       refused({{"phase_map.L3", kRange}})},
      {"phase_map", R"({"phase_map": {"L2": 2}})", 400,
       refused({{"phase_map.L1", "Missing data for required field."}})},
      {"phase_map", R"({"phase_map": {"L1": 1, "L4": 2}})", 400,
       refused({{"phase_map.L4", "Unknown field."}})},
      {"phase_map", R"({"phase_map": [1, 2, 3]})", 400,
       refused({{"phase_map", "Invalid input type."}})},
      // The zone in force, none stored: nothing to apply.
      {"timezone", R"({"timezone": ")" + in_force + R"("})", 200, zone_ok(false), zone(in_force)},
      {"timezone", R"({"timezone": ")" + other + R"("})", 200, zone_ok(true), zone(other)},
      // Stored already, still not in force: the supervisor applies it at this write too.
      {"timezone", R"({"timezone": ")" + other + R"("})", 200, zone_ok(true), zone(other)},
      {"timezone", R"({"timezone": "Mars/Olympus"})", 400,
       refused({{"timezone", "Invalid timezone: Mars/Olympus"}})},
      {"timezone", R"({"timezone": "europe/madrid"})", 400,
       refused({{"timezone", "Invalid timezone: europe/madrid"}})},
      {"timezone", R"({"timezone": null})", 200, zone_ok(false), zone(nullptr)},
      {"timezone", R"({"timezone": ""})", 400, refused({{"timezone", "Invalid timezone: "}})},
      {"timezone", "{}", 400, refused({{"timezone", "Missing data for required field."}})},
      {"timezone", R"({"zone": "Europe/Madrid"})", 400,
       refused({{"timezone", "Missing data for required field."}, {"zone", "Unknown field."}})},
      {"timezone", "[]", 400, refused({{"_schema", "Invalid input type."}})},
      {"credentials", R"({"credential_user": "abc", "credential_password": "12345678"})", 400,
       refused({{"credential_user", "Shorter than minimum length 4."}})},
      {"credentials", R"({"credential_user": "abcd", "credential_password": "1234567"})", 400,
       short_pass},
      {"credentials",
       R"({"credential_user": "abcd", "credential_password": ")" + std::string(65, 'p') + "\"}",
       400, short_pass},
      {"credentials", R"({"credential_user": "abcd"})", 400,
       refused({{"credential_password", "Missing data for required field."}})},
      // The store refuses the user, the first write: the password is not sent, nothing changes.
      {"credentials",
       R"({"credential_user": ")" + std::string(65, 'u') +
           R"(", "credential_password": "12345678"})",
       400,
       refused({{"credential_user", "Length must be between 4 and 64."}}),
       {{"section", "NETWORK"}, {"pty", "user_id"}, {"value", std::string(65, 'u')}}},
  };
  for (const Case& c : table) {
    const std::string what = std::string(c.action) + " " + c.body;
    const HttpReply reply = post(std::string("/api/setup/system/") + c.action, c.body);
    EXPECT_EQ(reply.status, c.status) << what << "\n" << reply.body;
    if (!c.reply.is_null()) {
      EXPECT_EQ(toolbox::dump_json(body(reply)), toolbox::dump_json(c.reply)) << what;
    }
    std::vector<Json> sent;
    for (const Json& request : sent_commands(0.05)) {
      EXPECT_EQ(request.at("class"), "SetConfigCommand") << what;
      sent.push_back(request.at("kwargs"));
    }
    if (c.sent.is_null()) {
      EXPECT_TRUE(sent.empty()) << what;
      continue;
    }
    ASSERT_EQ(sent.size(), 1U) << what;
    EXPECT_EQ(toolbox::dump_json(sent[0]),
              toolbox::dump_json(Json{{"section", c.sent.at("section")},
                                      {"pty", c.sent.at("pty")},
                                      {"value", c.sent.at("value")},
                                      {"conn_id", nullptr}}))
        << what;
  }
  EXPECT_EQ(toolbox::dump_json(stored("BASIC", "phase_map")), R"({"L1": 2, "L3": 1})");
  EXPECT_TRUE(stored("BASIC", "timezone").is_null());
  EXPECT_EQ(stored("BASIC", "language"), 1);
  EXPECT_EQ(stored("NETWORK", "user_id"), "admin");
  EXPECT_EQ(browser.get("/api/setup/system/language").status, 405);
  EXPECT_TRUE(reboot_requests().empty());
}

TEST_F(SystemRoutes, CredentialsAreWrittenInOrderThenTheNetworkRebootIsAsked) {
  // The third looks like a stored hash: it is hashed all the same.
  for (const std::string& password :
       {std::string("8-chars!"), std::string(64, 'k'),
        std::string("$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA")}) {
    clear_reboot_requests();
    const std::string user = password.size() == 8 ? "anna" : "bert";
    const HttpReply reply = post(
        "/api/setup/system/credentials",
        R"({"credential_user": ")" + user + R"(", "credential_password": ")" + password + "\"}");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(body(reply),
              (Json{{"msg", "Admin user settings changed successfully!"}, {"restart", true}}));
    const std::vector<Json> sent = sent_kwargs("SetConfigCommand");
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0].at("pty"), "user_id");
    EXPECT_EQ(sent[1].at("pty"), "user_pass");
    EXPECT_EQ(sent[1].at("value"), password);  // as it came: the store hashes it
    EXPECT_EQ(stored("NETWORK", "user_id"), user);
    const Json hash = stored("NETWORK", "user_pass");
    EXPECT_TRUE(config::is_password_hash(hash.get<std::string>()));
    EXPECT_NE(hash, password);
    EXPECT_TRUE(config::matches_stored_password(hash, password));
    const Json requests = reboot_requests();
    ASSERT_TRUE(requests.contains("no_skip_check")) << requests.dump();
    EXPECT_EQ(requests.at("no_skip_check").at("reason"), "network");
  }
}

// A login made with the old credentials gives no access once they are changed; the browser that
// changed them keeps its session until the restart.
TEST_F(SystemRoutes, ACredentialsChangeEndsEveryOtherLogin) {
  dcf::testing::Browser other = logged_in();
  ASSERT_EQ(other.get("/api/setup/ocpp").status, 200);
  const HttpReply reply =
      post("/api/setup/system/credentials",
           R"({"credential_user": "anna", "credential_password": "new-pass-1"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(other.get("/api/setup/ocpp").status, 302);  // on to the log-in page
  EXPECT_EQ(browser.get("/api/setup/ocpp").status, 200);
}

TEST_F(SystemRoutes, AFailedPasswordWriteKeepsTheNewUserAndAsksForNoReboot) {
  restart_supervisor(
      {}, [](dcf::api::ChargeboxApi& api) { api.register_command<FailingPasswordWrite>(); });
  const Json old_hash = stored("NETWORK", "user_pass");
  clear_reboot_requests();
  const HttpReply reply =
      post("/api/setup/system/credentials",
           R"({"credential_user": "carla", "credential_password": "new-pass-1"})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(body(reply),
            (Json{{"error", "Command processing failed: the password cannot be stored"}}));
  EXPECT_EQ(sent_kwargs("SetConfigCommand").size(), 2U);
  EXPECT_EQ(stored("NETWORK", "user_id"), "carla");
  EXPECT_EQ(stored("NETWORK", "user_pass"), old_hash);
  EXPECT_TRUE(reboot_requests().empty());
}

// A log-in with the factory password reaches the page, the credentials save and the log-out
// only, until that session has saved a password of its own; the master's session beside it is
// not held, and neither is a log-in with the new password.
TEST_F(SystemRoutes, AFactoryPasswordLogInReachesOnlyTheCredentialsUntilItsOwnIsSaved) {
  stop_serving();
  factory_password = "vorpz";  // the shipped installation's, which the store answers by default
  serve(*caller);
  dcf::testing::Browser factory = logged_in_as("admin", "vorpz");
  const HttpReply page = factory.get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(R"(data-own-password="owed")"), std::string::npos);
  const std::string factory_token = page_token(factory);
  browser = logged_in();
  token = page_token(browser);
  sent_commands(0.05);
  clear_reboot_requests();
  const Json first = {{"error", "Choose your own password before going on"}};
  const struct {
    bool post;
    const char* target;
    const char* body;
  } held[] = {
      {false, "/api/setup/home", ""},
      {false, "/api/setup/live/0", ""},
      {false, "/api/setup/system", ""},
      {false, "/api/setup/charges", ""},
      {true, "/api/setup/home/reboot", "{}"},
      {true, "/api/setup/system/language", R"({"language": "3"})"},
      {true, "/api/setup/ocpp/general",
       R"({"ocpp": 0, "ocpp_addr": "ws://cs.test/ocpp", "ocpp_id": "CP 1"})"},
      {true, "/api/setup/log/ticket", "{}"},
  };
  for (const auto& h : held) {
    const HttpReply reply =
        h.post ? factory.post_json(h.target, h.body, factory_token) : factory.get(h.target);
    EXPECT_EQ(reply.status, 403) << h.target;
    EXPECT_EQ(body(reply), first) << h.target << ": " << reply.body;
  }
  EXPECT_TRUE(sent_commands(0.05).empty());
  EXPECT_TRUE(reboot_requests().empty()) << reboot_requests().dump();
  // Not so the master's session beside it.
  const HttpReply master = browser.get("/api/setup/ocpp");
  EXPECT_EQ(master.status, 200) << master.body;

  const HttpReply saved = factory.post_json(
      "/api/setup/system/credentials",
      R"({"credential_user": "admin", "credential_password": "own-pass-9"})", factory_token);
  EXPECT_EQ(saved.status, 200) << saved.body;
  const HttpReply after = factory.get("/api/setup/ocpp");
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(factory.get("/").body.find("data-own-password"), std::string::npos);
  dcf::testing::Browser own = logged_in_as("admin", "own-pass-9");
  EXPECT_EQ(own.get("/api/setup/ocpp").status, 200);
  EXPECT_EQ(own.get("/").body.find("data-own-password"), std::string::npos);
}

// Registered without is_morlan, the hotspot password has its route, first of the tab's.
TEST_F(SystemRoutes, TheHotspotPasswordRouteExistsWithoutIsMorlan) {
  stop_serving();
  dcf::webserver::WebAppData data = folders.data(0);
  data.shared_ui_resources_template_path = DCF_SOURCE_DIR "/resources/ui_resources/templates";
  const auto provider = std::make_shared<const MorlanWebserverProvider>();
  dcf::webserver::framework::Blueprint setup("setup", "/api/setup");
  dcf::webserver::blueprints::register_shared_user_routes(setup, nullptr, caller.get());
  dcf::webserver::blueprints::setup_tabs::register_shared_system_routes(setup, false, caller.get());
  std::vector<dcf::webserver::framework::Blueprint> groups{
      create_setup_entrypoint_blueprint(provider), std::move(setup)};
  web = std::make_unique<dcf::webserver::WebApp>(
      std::make_unique<dcf::webserver::test::RecordingProvider>(
          data, std::move(groups), std::make_shared<std::vector<std::string>>(), 1));
  web->server_app().start();
  port = web->server_app().port();
  std::vector<std::string> endpoints;
  for (const auto& rule : web->app().url_map().rules()) {
    endpoints.push_back(rule.endpoint);
  }
  EXPECT_EQ(std::vector<std::string>(endpoints.end() - 5, endpoints.end()),
            (std::vector<std::string>{"setup.update_access_point_pass", "setup.update_language",
                                      "setup.update_phase_map", "setup.update_timezone",
                                      "setup.update_credentials"}));
  browser = logged_in();
  token = page_token(browser);
  sent_commands(0.05);
  const HttpReply reply =
      post("/api/setup/system/access_point_pass", R"({"access_point_pass": "hotspot-1"})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body(reply), (Json{{"msg", "Network access point password successfully changed!"}}));
  const std::vector<Json> sent = sent_kwargs("SetConfigCommand");
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].at("pty"), "access_point_pass");
  EXPECT_EQ(sent[0].at("section"), "NETWORK");
}

}  // namespace
}  // namespace dcf::morlan::webserver
