// The set-up server's framework against the bare HTTP library it is built on: a logged-in GET
// of a small JSON route (session, login guard, routing, hooks) against the same handler
// registered bare, both over loopback with one kept-alive client connection. The same logged-in
// GET beside sixteen slow readers, each pipelining a hundred GETs of a static file the size of
// the set-up page's script, against the GET alone; on new connections beside a flood of them,
// against the same alone. And the resident memory of a serving process
// while it takes a 100 MiB upload, against its idle figure.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "bench/floor.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/connection_flood.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/slow_readers.hpp"
#include "tests/webserver/framework/test_site.hpp"
#include "toolbox/json.hpp"

namespace {

namespace fw = dcf::webserver::framework;
using dcf::testing::Browser;
using dcf::testing::RawConnection;

const dcf::toolbox::Json kReply = {{"state", "idle"}, {"power", 7400}, {"connector", 0}};

void add_state_route(fw::Application&, fw::Blueprint& setup) {
  setup.route("/state", {"GET"}, "state", [](fw::Request&) { return fw::json_response(kReply); });
}

std::string state_request(const std::string& cookie) {
  std::string request = "GET /api/setup/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!cookie.empty()) {
    request += "Cookie: session=" + cookie + "\r\n";
  }
  return request + "\r\n";
}

bool one_request(RawConnection& connection, const std::string& request) {
  connection.send(request);
  const auto reply = connection.read_response();
  return reply && reply->status == 200;
}

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// The mean time of `count` calls of `one`; none when one of them failed.
template <class One>
std::optional<Seconds> mean_time(int count, One one) {
  const auto from = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!one()) {
      return std::nullopt;
    }
  }
  return Seconds(Clock::now() - from) / count;
}

// Reports "alone_us" (the mean of `before` and `after`) and "beside_over_alone" (`beside` over
// it); false, with the benchmark skipped, when a run alone failed.
bool report_beside_over_alone(benchmark::State& state, const std::optional<Seconds>& warm,
                              const std::optional<Seconds>& before, Seconds beside,
                              const std::optional<Seconds>& after) {
  if (!warm || !before || !after) {
    state.SkipWithError("request failed");
    return false;
  }
  const Seconds alone = (*before + *after) / 2;
  state.counters["alone_us"] = alone.count() * 1e6;
  state.counters["beside_over_alone"] = beside / alone;
  return true;
}

void run_requests(benchmark::State& state, std::uint16_t port, const std::string& cookie) {
  RawConnection connection(port);
  const std::string request = state_request(cookie);
  for (auto _ : state) {
    if (!one_request(connection, request)) {
      state.SkipWithError("request failed");
      return;
    }
  }
}

void BM_BareLibraryJsonGet(benchmark::State& state) {
  httplib::Server server;
  server.set_keep_alive_max_count(1 << 30);
  server.set_tcp_nodelay(true);  // as the framework's server sets it
  server.Get("/api/setup/state", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(dcf::toolbox::dump_json(kReply), "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  run_requests(state, static_cast<std::uint16_t>(port), "");
  server.stop();
  serving.join();
}
BENCHMARK(BM_BareLibraryJsonGet)->UseRealTime();

void BM_FrameworkLoggedInJsonGet(benchmark::State& state) {
  fw::test::TestSite site(add_state_route, {.keep_alive_max = std::size_t{1} << 30});
  Browser browser(site.port());
  site.log_in(browser);
  run_requests(state, site.port(), browser.session());
}
BENCHMARK(BM_FrameworkLoggedInJsonGet)->UseRealTime();

// The page's GET beside the slow readers, on a kept-alive connection, and alone on the same
// connection before and after them (after a warm-up): "beside_over_alone" is the mean time of a
// GET beside them over its mean time alone. About 1 is the point, so it is reported beside the
// floors, not judged as one.
void BM_FrameworkLoggedInJsonGetBesideSlowReaders(benchmark::State& state) {
  constexpr int kAlone = 2000;
  fw::test::TestSite site(add_state_route, {.keep_alive_max = std::size_t{1} << 30});
  { std::ofstream(site.root() / "static/script.js") << std::string(18169, 's'); }
  Browser browser(site.port());
  site.log_in(browser);
  RawConnection connection(site.port());
  const std::string request = state_request(browser.session());
  const auto get = [&] { return one_request(connection, request); };
  const auto warm = mean_time(kAlone, get);
  const auto before = mean_time(kAlone, get);
  Seconds beside{};
  {
    // From an address of their own, which they fill.
    const dcf::testing::SlowReaders readers(site.port(), "/static/script.js", "127.0.4.1");
    if (!dcf::testing::wait_until([&] { return readers.answered() == readers.count(); })) {
      state.SkipWithError("the slow readers are not all being answered");
      return;
    }
    const auto from = Clock::now();
    for (auto _ : state) {
      if (!one_request(connection, request)) {
        state.SkipWithError("request failed");
        return;
      }
    }
    beside = (Clock::now() - from) / static_cast<double>(state.iterations());
  }
  report_beside_over_alone(state, warm, before, beside, mean_time(kAlone, get));
}
BENCHMARK(BM_FrameworkLoggedInJsonGetBesideSlowReaders)->UseRealTime();

// The page's GET on a new connection each time, as a browser makes one once its kept-alive
// one has gone, beside a flood of connections from thirteen addresses at up to 2 000 a second,
// each pipelining requests it never reads, and alone before and after it: "beside_over_alone"
// is the mean time of a GET beside the flood over its mean time alone, "unanswered" the share of
// GETs beside it that got no answer.
void BM_FrameworkLoggedInJsonGetBesideAConnectionFlood(benchmark::State& state) {
  constexpr int kAlone = 500;
  fw::test::TestSite site(add_state_route);
  Browser browser(site.port());
  site.log_in(browser);
  const auto get = [&] { return browser.get("/api/setup/state").status == 200; };
  const auto warm = mean_time(kAlone, get);
  const auto before = mean_time(kAlone, get);
  Seconds beside{};
  long unanswered = 0;
  {
    const dcf::testing::ConnectionFlood flood(
        {.port = site.port(), .target = "/open/items/1", .pipelined = 32, .kept = 16});
    if (!dcf::testing::wait_until([&] { return flood.opened() >= 500; })) {
      state.SkipWithError("the flood did not start");
      return;
    }
    const auto from = Clock::now();
    for (auto _ : state) {
      unanswered += browser.get("/api/setup/state").status == 200 ? 0 : 1;
    }
    beside = (Clock::now() - from) / static_cast<double>(state.iterations());
  }
  if (!report_beside_over_alone(state, warm, before, beside, mean_time(kAlone, get))) {
    return;
  }
  state.counters["unanswered"] =
      static_cast<double>(unanswered) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FrameworkLoggedInJsonGetBesideAConnectionFlood)->UseRealTime();

long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// A serving process of its own, so that its figures are the server's alone.
void BM_UploadPeakResidentMemory(benchmark::State& state) {
  int ports[2];
  if (::pipe(ports) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  const pid_t child = dcf::testing::start_child([&] {
    ::close(ports[0]);
    fw::test::TestSite site;
    Browser browser(site.port());
    const std::string token = site.log_in(browser);
    const std::string line = std::to_string(site.port()) + " " + browser.session() + " " + token;
    (void)!::write(ports[1], line.data(), line.size());
    ::close(ports[1]);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    ::sigwait(&set, &sig);
    return 0;
  });
  ::close(ports[1]);
  char text[512] = {};
  (void)!::read(ports[0], text, sizeof text - 1);
  ::close(ports[0]);
  std::uint16_t port = 0;
  char session[128] = {};
  char token[128] = {};
  std::sscanf(text, "%hu %127s %127s", &port, session, token);
  const long idle = status_kib(child, "VmRSS");
  for (auto _ : state) {
    const std::string head =
        "--xyz\r\nContent-Disposition: form-data; name=\"file\"; "
        "filename=\"pkg.zip\"\r\n\r\n";
    const std::string tail = "\r\n--xyz--\r\n";
    const std::size_t total = 104857600;
    RawConnection connection(port);
    connection.send(
        dcf::testing::http_request_text("POST", "/api/setup/upload",
                                        {{"Cookie", std::string("session=") + session},
                                         {"X-CSRF-Token", token},
                                         {"Content-Type", "multipart/form-data; boundary=xyz"},
                                         {"Content-Length", std::to_string(total)}}));
    connection.send(head);
    const std::string chunk(1 << 20, 'z');
    std::size_t left = total - head.size() - tail.size();
    while (left > 0) {
      const std::size_t n = std::min(left, chunk.size());
      connection.send(std::string_view(chunk).substr(0, n));
      left -= n;
    }
    connection.send(tail);
    const auto reply = connection.read_response();
    if (!reply || reply->status != 200) {
      state.SkipWithError("upload failed");
    }
  }
  const long peak = status_kib(child, "VmHWM");
  dcf::testing::signal_process(child, SIGTERM);
  dcf::testing::wait_child(child);
  state.counters["idle_rss_kib"] = static_cast<double>(idle);
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
  state.counters["peak_over_idle"] = static_cast<double>(peak) / static_cast<double>(idle);
}
BENCHMARK(BM_UploadPeakResidentMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

DCF_BENCH_FLOOR(BM_FrameworkLoggedInJsonGet, BM_BareLibraryJsonGet);

}  // namespace
