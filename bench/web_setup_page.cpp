// The set-up page and a tab's values over HTTP on loopback, each against its floor: GET "/"
// (render data built anew, the page drawn from its templates) against a static file of the
// page's size from the same server, GET "/api/setup/live/0" against a bare call of the set-up
// data command, and the power slider's POST against a bare SetConfigCommand of the same value. The
// command API's supervisor side runs in a forked child on the Redis pair, as in the station. The
// page view writes its render data to the standard output: run with `>/dev/null
// --benchmark_out=<file> --benchmark_out_format=console`. The System tab's time-zone route runs
// against its language route: both send one SetConfigCommand, but the zone is first looked up in
// the operating system's listing (a fake `timedatectl` with 600 names), asked at every request.
// The live values route runs again while 20 clients send a log-in body and 20 a request head a
// byte at a time (against the route alone), and a refused log-in with a name that is no user's
// runs against one with the user's name and a wrong password (their ratio: the time of a refusal
// must not tell a user name). The main page's time to its first byte runs against the log-in
// page's, both asked with a browser's Accept-Encoding.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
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
    if (!supervisor.running()) {
      throw std::runtime_error("the supervisor's side of the command API did not start");
    }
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
    supervisor.kill_and_wait();
  }

  dcf::testing::FakeTools tools;
  dcf::webserver::test::WebFolders folders;
  std::string static_folder;
  dcf::testing::Child supervisor;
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

// Clients that send their requests a byte at a time, each from an address of its own: half a
// log-in body after a whole head, half a head that never ends. Client `n` of 40.
std::unique_ptr<dcf::testing::RawConnection> slow_client(std::uint16_t port, int n) {
  const std::string body = "username=admin&password=not-the-password&csrf_token=x&submit=Access";
  const std::string address = std::to_string(n / 2 + 1);
  if (n % 2 == 0) {
    auto client = std::make_unique<dcf::testing::RawConnection>(port, 0, "127.0.7." + address);
    client->send(
        "POST /api/setup/login HTTP/1.1\r\nHost: station\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\nu");
    return client;
  }
  auto client = std::make_unique<dcf::testing::RawConnection>(port, 0, "127.0.8." + address);
  client->send("GET /api/setup/home HTTP/1.1\r\nHost: station\r\n");
  return client;
}

void BM_LiveValuesRouteWhileSlowClientsSend(benchmark::State& state) {
  World& w = world();
  const std::uint16_t port = w.web->server_app().port();
  std::vector<std::unique_ptr<dcf::testing::RawConnection>> clients;
  for (int n = 0; n < 40; ++n) {
    clients.push_back(slow_client(port, n));
  }
  auto dripped = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (std::chrono::steady_clock::now() - dripped > std::chrono::seconds(1)) {
      state.PauseTiming();
      // A byte each; the server closes them at their requests' deadline, and one it has closed
      // is replaced (its place in the server is free by then).
      for (std::size_t n = 0; n < clients.size(); ++n) {
        if (!clients[n]->send("x")) {
          clients[n] = slow_client(port, static_cast<int>(n));
        }
      }
      dripped = std::chrono::steady_clock::now();
      state.ResumeTiming();
    }
    const HttpReply reply = w.browser->get("/api/setup/live/0");
    if (reply.status != 200) {
      state.SkipWithError(("status " + std::to_string(reply.status)).c_str());
      break;
    }
  }
  // Each run ends with its clients gone from the server too, so that the next run's (the
  // benchmark is run more than once) and the next benchmark's connections find their places
  // free: a request cut short is answered and closed, which the client sees.
  for (const auto& c : clients) {
    ::shutdown(c->fd(), SHUT_WR);
  }
  for (const auto& c : clients) {
    c->ends(std::chrono::seconds(20));
  }
}
BENCHMARK(BM_LiveValuesRouteWhileSlowClientsSend)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A refused log-in's time, by the name typed: each log-in from an address of its own, so that
// the limit of failed log-ins per address never answers instead.
void BM_RefusedLogInUnknownAgainstKnownName(benchmark::State& state) {
  World& w = world();
  const std::uint16_t port = w.web->server_app().port();
  int address = 0;
  const auto refused_in = [&](const char* name) {
    ++address;
    Browser browser(
        port, "127.1." + std::to_string(address / 250) + "." + std::to_string(address % 250 + 1));
    const HttpReply page = browser.get("/api/setup/login");
    const std::string token =
        dcf::testing::html_attribute_of(page.body, "name=\"csrf_token\"", "value").value_or("");
    const auto start = std::chrono::steady_clock::now();
    const HttpReply reply = browser.post_form("/api/setup/login", {{"username", name},
                                                                   {"password", "not-it-at-all"},
                                                                   {"csrf_token", token},
                                                                   {"submit", "Access"}});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (reply.header("Location") != "/api/setup/login") {
      state.SkipWithError("the log-in was not refused");
    }
    return took.count();
  };
  double unknown = 0;
  double known = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    // In turn first and second, so that neither gains from the other.
    if (rounds % 2 == 0) {
      unknown += refused_in("nobody-of-this-name");
      known += refused_in("admin");
    } else {
      known += refused_in("admin");
      unknown += refused_in("nobody-of-this-name");
    }
    ++rounds;
  }
  state.counters["unknown_name_ms"] = 1e3 * unknown / static_cast<double>(rounds);
  state.counters["known_name_ms"] = 1e3 * known / static_cast<double>(rounds);
  state.counters["unknown_over_known"] = unknown / known;
}
BENCHMARK(BM_RefusedLogInUnknownAgainstKnownName)->UseRealTime()->Unit(benchmark::kMillisecond);

// Seconds from a request's last byte to the answer's first, on a connection of its own; below 0
// when no whole answer of status 200 came.
double first_byte_after(std::uint16_t port, const std::string& request) {
  dcf::testing::RawConnection connection(port);
  const auto sent = std::chrono::steady_clock::now();
  connection.send(request);
  pollfd readable{connection.fd(), POLLIN, 0};
  if (::poll(&readable, 1, 20000) != 1) {
    return -1;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - sent;
  const auto reply = connection.read_response();
  return reply && reply->status == 200 ? took.count() : -1;
}

// The main page's time to its first byte (logged in) against the log-in page's (a browser that
// comes without a session), both asked as a browser asks, in turn.
void BM_MainPageFirstByteAgainstLogInPage(benchmark::State& state) {
  World& w = world();
  const std::uint16_t port = w.web->server_app().port();
  const dcf::testing::HttpHeaders browser_like{{"Accept", "text/html"},
                                               {"Accept-Encoding", "gzip, deflate, br, zstd"}};
  dcf::testing::HttpHeaders with_session = browser_like;
  with_session.emplace_back("Cookie", "session=" + w.browser->session());
  const std::string main_page = dcf::testing::http_request_text("GET", "/", with_session);
  const std::string login_page =
      dcf::testing::http_request_text("GET", "/api/setup/login", browser_like);
  double main = 0;
  double login = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    const double first = first_byte_after(port, rounds % 2 == 0 ? main_page : login_page);
    const double second = first_byte_after(port, rounds % 2 == 0 ? login_page : main_page);
    if (first < 0 || second < 0) {
      state.SkipWithError("a page was not answered");
      return;
    }
    main += rounds % 2 == 0 ? first : second;
    login += rounds % 2 == 0 ? second : first;
    ++rounds;
  }
  state.counters["main_page_ms"] = 1e3 * main / static_cast<double>(rounds);
  state.counters["login_page_ms"] = 1e3 * login / static_cast<double>(rounds);
  state.counters["main_over_login"] = main / login;
}
BENCHMARK(BM_MainPageFirstByteAgainstLogInPage)->UseRealTime()->Unit(benchmark::kMillisecond);
DCF_BENCH_FLOOR(BM_SetupPage, BM_StaticFileOfPageSize);
DCF_BENCH_FLOOR(BM_LiveValuesRoute, BM_BareLiveCommand);
DCF_BENCH_FLOOR(BM_LiveValuesRouteWhileSlowClientsSend, BM_BareLiveCommand);
DCF_BENCH_FLOOR(BM_PowerRoute, BM_BareSetConfigCommand);

}  // namespace
