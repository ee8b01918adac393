// The set-up page and a tab's values over HTTP on loopback, each against its floor: GET "/"
// (render data built anew, the page drawn from its templates) against a static file of the
// page's size from the same server, GET "/api/setup/live/0" against a bare call of the set-up
// data command, and the power slider's POST against a bare SetConfigCommand of the same value. The
// command API's supervisor side runs in a forked child on the Redis pair, as in the station. The
// page view writes its render data to the standard output: run with `>/dev/null
// --benchmark_out=<file> --benchmark_out_format=console`. The System tab's time-zone route runs
// against its language route: both send one SetConfigCommand, but the zone is first looked up in
// the operating system's listing (a fake `timedatectl` with 600 names), asked at every request.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/chargebox.hpp"
#include "api/command_registry.hpp"
#include "bench/floor.hpp"
#include "src/api/command_registry.hpp"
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
    static_folder = data.shared_ui_resources_static_path;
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
    // The floor of the page: a static file of its size.
    const HttpReply drawn = browser->get("/");
    std::ofstream(std::filesystem::path(static_folder) / "page.html") << drawn.body;
    page_size = drawn.body.size();
    header_token =
        dcf::testing::html_attribute_of(drawn.body, "name=\"csrf-token\"", "content").value_or("");
  }

  ~World() {
    web->server_app().stop();
    web->server_app().finish();
    ::kill(supervisor, SIGKILL);
    dcf::testing::wait_child(supervisor);
  }

  dcf::testing::FakeTools tools;
  dcf::webserver::test::WebFolders folders;
  std::string static_folder;
  pid_t supervisor = -1;
  std::unique_ptr<dcf::api::ChargeboxApi> caller;
  std::unique_ptr<dcf::webserver::WebApp> web;
  std::unique_ptr<Browser> browser;
  std::size_t page_size = 0;
  std::string header_token;
};

World& world() {
  static World made;
  return made;
}

void get_ok(benchmark::State& state, const char* target) {
  World& w = world();
  for (auto _ : state) {
    const HttpReply reply = w.browser->get(target);
    if (reply.status != 200) {
      state.SkipWithError(("status " + std::to_string(reply.status)).c_str());
      break;
    }
    benchmark::DoNotOptimize(reply.body.data());
  }
}

void BM_SetupPage(benchmark::State& state) {
  get_ok(state, "/");
  state.counters["bytes"] = static_cast<double>(world().page_size);
}
BENCHMARK(BM_SetupPage)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_StaticFileOfPageSize(benchmark::State& state) {
  get_ok(state, "/static/page.html");
}
BENCHMARK(BM_StaticFileOfPageSize)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LiveValuesRoute(benchmark::State& state) {
  get_ok(state, "/api/setup/live/0");
}
BENCHMARK(BM_LiveValuesRoute)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareLiveCommand(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.caller->call(dcf::morlan::api::GetSetupDataCommand("live", 0)));
  }
}
BENCHMARK(BM_BareLiveCommand)->UseRealTime()->Unit(benchmark::kMicrosecond);

void post_ok(benchmark::State& state, const char* target, const char* body) {
  World& w = world();
  for (auto _ : state) {
    const HttpReply reply = w.browser->post_json(target, body, w.header_token);
    if (reply.status != 200) {
      state.SkipWithError(("status " + std::to_string(reply.status)).c_str());
      break;
    }
  }
}

void BM_PowerRoute(benchmark::State& state) {
  post_ok(state, "/api/setup/live/0/power", R"({"value": 5000})");
}
BENCHMARK(BM_PowerRoute)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareSetConfigCommand(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.caller->call(dcf::api::SetConfigCommand("BASIC", "power", 5000, 0)));
  }
}
BENCHMARK(BM_BareSetConfigCommand)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TimezoneRoute(benchmark::State& state) {
  post_ok(state, "/api/setup/system/timezone", R"({"timezone": "Europe/Madrid"})");
}
BENCHMARK(BM_TimezoneRoute)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LanguageRoute(benchmark::State& state) {
  post_ok(state, "/api/setup/system/language", R"({"language": "1"})");
}
BENCHMARK(BM_LanguageRoute)->UseRealTime()->Unit(benchmark::kMicrosecond);

DCF_BENCH_FLOOR(BM_SetupPage, BM_StaticFileOfPageSize);
DCF_BENCH_FLOOR(BM_LiveValuesRoute, BM_BareLiveCommand);
DCF_BENCH_FLOOR(BM_PowerRoute, BM_BareSetConfigCommand);

}  // namespace
