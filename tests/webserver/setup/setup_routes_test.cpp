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
#include "redis_utils/pubsub.hpp"
#include "redis_utils/redis_interface.hpp"
#include "src/api/command_registry.hpp"
#include "src/webserver/morlan_webserver_provider.hpp"
#include "src/webserver/setup.hpp"
#include "tests/api/api_fixture.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/webserver/setup/setup_world.hpp"
#include "tests/webserver/web_fixture.hpp"
#include "webserver/webapp.hpp"

namespace dcf::morlan::webserver {
namespace {

using dcf::testing::Browser;
using dcf::testing::HttpReply;
namespace test = dcf::webserver::test;

constexpr const char* kRequests = "evse_command_req";

class SetupRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::fresh_setup_world();
    supervisor = dcf::api::testing::start_supervisor_side();
    ASSERT_GT(supervisor, 0);
    caller = dcf::api::testing::make_station_caller();
    requests = std::make_unique<redis_utils::PubSub>(volatile_ri.pubsub({}));
    volatile_ri.subscribe_to_channel(kRequests, *requests);
  }

  void TearDown() override {
    if (web) {
      web->server_app().stop();
      web->server_app().finish();
      web.reset();
    }
    ::kill(supervisor, SIGKILL);
    dcf::testing::wait_child(supervisor);
  }

  // Serves the charger's two groups, with the test's settings and `api` for the reads.
  void serve(const dcf::api::ChargeboxApi& api) {
    dcf::webserver::WebAppData data = folders.data(0);
    data.shared_ui_resources_template_path = DCF_SOURCE_DIR "/resources/ui_resources/templates";
    const auto provider = std::make_shared<const MorlanWebserverProvider>();
    std::vector<dcf::webserver::framework::Blueprint> groups{
        create_setup_entrypoint_blueprint(provider), create_setup_blueprint(provider, &api)};
    web = std::make_unique<dcf::webserver::WebApp>(std::make_unique<test::RecordingProvider>(
        data, std::move(groups), std::make_shared<std::vector<std::string>>(), 1));
    web->server_app().start();
    port = web->server_app().port();
  }

  Browser logged_in() {
    Browser browser(port);
    const HttpReply page = browser.get("/api/setup/login");
    const std::string token =
        dcf::testing::html_attribute_of(page.body, "name=\"csrf_token\"", "value").value_or("");
    const HttpReply reply =
        browser.post_form("/api/setup/login", {{"username", "master"},
                                               {"password", "M4STER-PASS-for-tests"},
                                               {"csrf_token", token},
                                               {"submit", "Access"}});
    EXPECT_EQ(reply.header("Location"), "/");
    return browser;
  }

  // The commands sent on the request channel within a short wait.
  int sent_requests() {
    int n = 0;
    while (const auto message = requests->get_message(0.3)) {
      n += message->type == "message" ? 1 : 0;
    }
    return n;
  }

  static Json body(const HttpReply& reply) { return toolbox::parse_json(reply.body); }

  const redis_utils::RedisInterface volatile_ri{dcf::testing::RedisPair::get().volatile_socket()};
  pid_t supervisor = -1;
  std::unique_ptr<dcf::api::ChargeboxApi> caller;
  std::unique_ptr<redis_utils::PubSub> requests;
  test::WebFolders folders;
  std::unique_ptr<dcf::webserver::WebApp> web;
  std::uint16_t port = 0;
};

TEST_F(SetupRoutes, GenericReadsAnswerTheSupervisorsValuesOrItsErrors) {
  serve(*caller);
  Browser browser = logged_in();
  sent_requests();

  const HttpReply live = browser.get("/api/setup/live/0");
  EXPECT_EQ(live.status, 200);
  std::vector<std::string> keys;
  const Json live_values = body(live);
  for (const auto& [key, value] : live_values.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"pause", "power", "locked", "charging_time", "measures_card",
                                      "measurer_error_locked", "charge_state"}));
  const HttpReply ocpp = browser.get("/api/setup/ocpp");
  EXPECT_EQ(ocpp.status, 200);
  EXPECT_TRUE(body(ocpp).contains("ocpp_addr"));

  struct Refused {
    const char* target;
    const char* error;
  };
  const Refused refused[] = {
      {"/api/setup/live", "Command processing failed: connector_id required for 'live'"},
      {"/api/setup/nokey", "Command processing failed: Unknown UI field key: nokey"},
      {"/api/setup/nokey/0", "Command processing failed: Unknown UI field key: nokey"},
  };
  for (const Refused& r : refused) {
    const HttpReply reply = browser.get(r.target);
    EXPECT_EQ(reply.status, 500) << r.target;
    EXPECT_EQ(body(reply), (Json{{"error", r.error}})) << r.target;
  }
  EXPECT_EQ(sent_requests(), 5);

  for (const char* target : {"/api/setup/home/-1", "/api/setup/home/a", "/api/setup/home/0/1"}) {
    EXPECT_EQ(browser.get(target).status, 404) << target;
  }
  EXPECT_EQ(browser.post_json("/api/setup/home", "{}", browser.session()).status, 405);
  EXPECT_EQ(sent_requests(), 0);
}

TEST_F(SetupRoutes, AnonymousReadsSendNoCommandAndSilenceTimesOut) {
  serve(*caller);
  Browser anonymous(port);
  for (const char* target : {"/api/setup/home", "/api/setup/live/0", "/"}) {
    const HttpReply reply = anonymous.get(target);
    EXPECT_EQ(reply.status, 302) << target;
    EXPECT_EQ(reply.header("Location").value_or("").rfind("/api/setup/login", 0), 0u) << target;
  }
  EXPECT_EQ(sent_requests(), 0);

  web->server_app().stop();
  web->server_app().finish();
  ::kill(supervisor, SIGSTOP);
  const auto impatient = dcf::api::testing::make_station_caller({.req_timeout = 0.5});
  serve(*impatient);
  Browser browser = logged_in();
  const HttpReply silent = browser.get("/api/setup/home");
  ::kill(supervisor, SIGCONT);
  EXPECT_EQ(silent.status, 500);
  const std::string error = body(silent).at("error");
  EXPECT_TRUE(error.starts_with("Command processing failed: Request ")) << error;
  EXPECT_NE(error.find(" timed out after 0.5s"), std::string::npos) << error;
}

TEST_F(SetupRoutes, FixedPathsAndTheSliderBounds) {
  serve(*caller);
  const auto& slider =
      std::get<dcf::webserver::SliderField>(ui_resources::UI_FIELDS().at("live").at(1));
  EXPECT_EQ(slider.min_val, 1000);
  EXPECT_EQ(slider.max_val, 30000);
  Browser browser = logged_in();
  sent_requests();
  EXPECT_EQ(browser.get("/api/setup/login").status, 200);
  EXPECT_EQ(browser.get("/api/setup/logout").status, 302);
  EXPECT_EQ(sent_requests(), 0);
}

}  // namespace
}  // namespace dcf::morlan::webserver
