// The System tab's time-zone route against its language route, over HTTP on loopback: both load
// a one-member body and send one SetConfigCommand to the supervisor's side (a forked child on the
// Redis pair), but the time zone is first looked up in the operating system's listing, asked
// afresh at every request. The listing is a fake `timedatectl` with 600 zone names.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "api/chargebox.hpp"
#include "src/webserver/morlan_webserver_provider.hpp"
#include "src/webserver/setup.hpp"
#include "tests/api/api_fixture.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/webserver/setup/setup_world.hpp"
#include "tests/webserver/web_fixture.hpp"
#include "webserver/webapp.hpp"

namespace {

using dcf::testing::Browser;
using dcf::testing::HttpReply;

std::string zone_listing() {
  std::string listing;
  for (int i = 0; i < 599; ++i) {
    listing += "Region/Zone_" + std::to_string(i) + "\n";
  }
  return listing + "Europe/Madrid\n";
}

// The station's set-up server with a logged-in browser, built once.
struct World {
  World() {
    dcf::morlan::webserver::testing::fresh_setup_world();
    tools.add("timedatectl", dcf::testing::FakeTools::Answer{.out = zone_listing()});
    supervisor = dcf::api::testing::start_supervisor_side();
    caller = dcf::api::testing::make_station_caller();
    dcf::webserver::WebAppData data = folders.data(0);
    data.shared_ui_resources_template_path = DCF_SOURCE_DIR "/resources/ui_resources/templates";
    const auto provider = std::make_shared<const dcf::morlan::webserver::MorlanWebserverProvider>();
    std::vector<dcf::webserver::framework::Blueprint> groups{
        dcf::morlan::webserver::create_setup_entrypoint_blueprint(provider),
        dcf::morlan::webserver::create_setup_blueprint(provider, caller.get())};
    web = std::make_unique<dcf::webserver::WebApp>(
        std::make_unique<dcf::webserver::test::RecordingProvider>(
            data, std::move(groups), std::make_shared<std::vector<std::string>>(), 1));
    web->server_app().start();
    browser = std::make_unique<Browser>(web->server_app().port());
    const HttpReply page = browser->get("/api/setup/login");
    const std::string token =
        dcf::testing::html_attribute_of(page.body, "name=\"csrf_token\"", "value").value_or("");
    browser->post_form("/api/setup/login", {{"username", "master"},
                                            {"password", "M4STER-PASS-for-tests"},
                                            {"csrf_token", token},
                                            {"submit", "Access"}});
    header_token =
        dcf::testing::html_attribute_of(browser->get("/").body, "name=\"csrf-token\"", "content")
            .value_or("");
  }

  ~World() {
    web->server_app().stop();
    web->server_app().finish();
    ::kill(supervisor, SIGKILL);
    dcf::testing::wait_child(supervisor);
  }

  dcf::testing::FakeTools tools;
  dcf::webserver::test::WebFolders folders;
  pid_t supervisor = -1;
  std::unique_ptr<dcf::api::ChargeboxApi> caller;
  std::unique_ptr<dcf::webserver::WebApp> web;
  std::unique_ptr<Browser> browser;
  std::string header_token;
};

World& world() {
  static World made;
  return made;
}

void post_ok(benchmark::State& state, const char* target, const char* body) {
  World& w = world();
  for (auto _ : state) {
    const HttpReply reply = w.browser->post_json(target, body, w.header_token);
    if (reply.status != 200) {
      state.SkipWithError(("status " + std::to_string(reply.status) + " " + reply.body).c_str());
      break;
    }
  }
}

void BM_TimezoneRoute(benchmark::State& state) {
  post_ok(state, "/api/setup/system/timezone", R"({"timezone": "Europe/Madrid"})");
}
BENCHMARK(BM_TimezoneRoute)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LanguageRoute(benchmark::State& state) {
  post_ok(state, "/api/setup/system/language", R"({"language": "1"})");
}
BENCHMARK(BM_LanguageRoute)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
