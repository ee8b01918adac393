// The resident memory of the web set-up process, idle and after 10 000 requests (new
// connections, a mix of a page, a logged-in JSON exchange and a static file): a leak shows as
// a ratio that grows with the count.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures/files.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/webserver/web_fixture.hpp"
#include "toolbox/json.hpp"
#include "toolbox/text.hpp"
#include "webserver/webapp.hpp"

namespace {

namespace ws = dcf::webserver;
using dcf::testing::Browser;

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

void BM_WebProcessMemoryAfterRequests(benchmark::State& state) {
  ws::test::WebFolders folders;
  const ws::WebAppData data = folders.data(ws::test::free_port());
  ws::WebApp web(std::make_unique<ws::test::RecordingProvider>(
      data, ws::test::test_blueprints(data.shared_ui_resources_static_path),
      std::make_shared<std::vector<std::string>>()));
  web.start();
  if (!dcf::testing::wait_until([&] {
        return dcf::toolbox::strip(dcf::testing::read_file(data.server_pidfile)) ==
               std::to_string(web.pid());
      })) {
    state.SkipWithError("the web process did not serve");
    return;
  }
  const auto port = static_cast<std::uint16_t>(data.web_app_port);
  Browser browser(port);
  const auto in = browser.post_form("/api/setup/login", {{"username", "admin"}});
  const std::string token = dcf::toolbox::parse_json(in.body)["csrf_token"].get<std::string>();
  for (int i = 0; i < 100; ++i) {  // warm: first allocations of every path
    browser.get("/static/app.js");
  }
  const long idle = rss_kib(web.pid());
  const long requests = state.range(0);
  for (auto _ : state) {
    for (long i = 0; i < requests; ++i) {
      switch (i % 3) {
        case 0:
          dcf::testing::http_exchange(port, "GET", "/api/setup/login");
          break;
        case 1:
          browser.post_json("/api/setup/echo", R"({"n": 1, "list": [1, 2, 3]})", token);
          break;
        default:
          browser.get("/static/app.js");
      }
    }
  }
  const long after = rss_kib(web.pid());
  web.send_signal(SIGTERM);
  web.join(std::chrono::seconds(30));
  state.counters["idle_rss_kib"] = static_cast<double>(idle);
  state.counters["after_rss_kib"] = static_cast<double>(after);
  state.counters["after_over_idle"] = static_cast<double>(after) / static_cast<double>(idle);
}
BENCHMARK(BM_WebProcessMemoryAfterRequests)
    ->Arg(10000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
