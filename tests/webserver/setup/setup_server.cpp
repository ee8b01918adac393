/*
 * Runs the set-up application in the test's own process and talks to it over HTTP as a browser
 * would, while a child process plays the supervisor. SetUp prepares the world, starts the child
 * and subscribes to the request channel; a test then calls serve(), which sets `port`, and only
 * then can a browser log in. A command goes from the caller through Redis to the child, and the
 * subscription hears it as well, so sent_commands() can read it back. TearDown stops the server
 * before it kills the child.
 */
#include "tests/webserver/setup/setup_server.hpp"

#include <signal.h>

#include <string>
#include <utility>
#include <vector>

#include "src/webserver/morlan_webserver_provider.hpp"
#include "src/webserver/setup.hpp"
#include "tests/api/api_fixture.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/emulation.hpp"
#include "tests/webserver/setup/setup_world.hpp"

namespace dcf::morlan::webserver::testing {

toolbox::Json refused(const std::vector<std::pair<std::string, std::string>>& fields) {
  toolbox::Json by_name = toolbox::Json::object();
  std::string text;
  for (const auto& [name, message] : fields) {
    by_name[name] = message;
    // For a field "a" with message "x" and "_schema" with "y" the text is "a: x; y": a message
    // about the whole body carries no name there, but keeps "_schema" as its key in "fields".
    text += (text.empty() ? "" : "; ") + (name == "_schema" ? message : name + ": " + message);
  }
  return toolbox::Json{{"error", text}, {"fields", by_name}};
}

using dcf::testing::Browser;
using dcf::testing::HttpReply;
using toolbox::Json;

namespace {
constexpr const char* kRequests = "evse_command_req";
}  // namespace

void SetupServer::SetUp() {
  // The supervisor's side is forked from this process, which serves the pages on threads.
  DCF_SKIP_UNDER_EMULATOR(dcf::testing::FORK_OF_THREADED_PROCESS);
  fresh_setup_world();
  supervisor = dcf::api::testing::start_supervisor_side();
  ASSERT_TRUE(supervisor.running());
  caller = dcf::api::testing::make_station_caller();
  requests = std::make_unique<redis_utils::PubSub>(volatile_ri.pubsub({}));
  // Redis keeps no published messages for late subscribers, so the subscription has to exist
  // before a test sends its first command.
  volatile_ri.subscribe_to_channel(kRequests, *requests);
}

void SetupServer::TearDown() {
  stop_serving();
  supervisor.kill_and_wait();
}

void SetupServer::serve(const dcf::api::ChargeboxApi& api) {
  dcf::webserver::WebAppData data = folders.data(0);
  data.shared_ui_resources_template_path = DCF_SOURCE_DIR "/resources/ui_resources/templates";
  data.factory_password = factory_password;
  const auto provider = std::make_shared<const MorlanWebserverProvider>();
  std::vector<dcf::webserver::framework::Blueprint> groups{
      create_setup_entrypoint_blueprint(provider), create_setup_blueprint(provider, &api)};
  web = std::make_unique<dcf::webserver::WebApp>(
      std::make_unique<dcf::webserver::test::RecordingProvider>(
          data, std::move(groups), std::make_shared<std::vector<std::string>>(), 1));
  web->server_app().start();
  port = web->server_app().port();
}

void SetupServer::stop_serving() {
  // Null when nothing was served or the server is already stopped, so TearDown can call this after
  // a test that did so itself.
  if (web) {
    web->server_app().stop();
    web->server_app().finish();
    web.reset();
  }
}

Browser SetupServer::logged_in() {
  return logged_in_as("master", "M4STER-PASS-for-tests");
}

Browser SetupServer::logged_in_as(const std::string& username, const std::string& password) {
  Browser browser(port);
  // The log-in form carries a token that must go back with the password, from the same browser so
  // that the session matches.
  const HttpReply page = browser.get("/api/setup/login");
  const std::string token =
      dcf::testing::html_attribute_of(page.body, "name=\"csrf_token\"", "value").value_or("");
  const HttpReply reply = browser.post_form("/api/setup/login", {{"username", username},
                                                                 {"password", password},
                                                                 {"csrf_token", token},
                                                                 {"submit", "Access"}});
  EXPECT_EQ(reply.header("Location"), "/") << username;
  return browser;
}

std::string SetupServer::page_token(Browser& browser) {
  const HttpReply page = browser.get("/");
  return dcf::testing::html_attribute_of(page.body, "name=\"csrf-token\"", "content").value_or("");
}

std::vector<Json> SetupServer::sent_commands(double patience) {
  std::vector<Json> sent;
  // The wait starts anew with each message, so the loop ends after `patience` seconds of silence.
  // What it read is gone from the channel, and the next call starts from there.
  while (const auto message = requests->get_message(patience)) {
    // Skips other records, such as the subscription's own confirmation, which would upset the
    // counts.
    if (message->type == "message") {
      sent.push_back(toolbox::parse_json(message->data));
    }
  }
  return sent;
}

int SetupServer::sent_requests() {
  return static_cast<int>(sent_commands().size());
}

Json SetupServer::body(const HttpReply& reply) {
  return toolbox::parse_json(reply.body);
}

}  // namespace dcf::morlan::webserver::testing
