// The charge history of 10 000 saved charges through the set-up routes of the forked web process,
// each against the log-in page of the same process (an anonymous browser, a page drawn from its
// template), alternated in one loop so that load on the machine weighs on both alike: the
// Charges tab's page (51 rows, newest first, from a place that moves through the history), the
// whole history as JSON and as CSV. Counters: the route's real time over the log-in page's
// ("ratio"), the web process's CPU time for each (both in ms, and "cpu_ratio"), and the longest
// Redis PING of a client beside it (p99, µs), and the route's answer as it went (KiB; the share
// gzipped, for a client that takes gzip as a browser does). Then the web process's proportional
// memory (PSS) when idle, right after rounds of whole-history answers on every request thread at
// once, and 2 s later, and the PING beside the answers against an idle one. The records are stored
// as a station stores them (hashes without an index): the first reading of the history builds its
// index, before the measured loops.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/cpu_time.hpp"
#include "bench/floor.hpp"
#include "bench/process_usage.hpp"
#include "bench/tab_web_process.hpp"
#include "redis_utils/redis_interface.hpp"
#include "system/charges.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "webserver/blueprints/setup_tabs/charges.hpp"

namespace {

namespace ws = dcf::webserver;
using dcf::testing::Browser;
using dcf::testing::RedisPair;
using Clock = std::chrono::steady_clock;

constexpr int RECORDS = 10'000;
constexpr int PAGE_ROWS = 51;
constexpr const char* BROWSER_ENCODINGS = "gzip, deflate, br, zstd";

// 10 000 records of two connectors over four weeks, as the charging process saves them (texts
// as they are, numbers as JSON), with a card on every other one; stored once per program.
void seed_charges() {
  static const bool seeded = [] {
    const auto& pair = RedisPair::get();
    pair.flush_all();
    const dcf::redis_utils::RedisInterface ri(pair.persistent_socket());
    for (int i = 0; i < RECORDS; ++i) {
      char start[32];
      char end[32];
      std::snprintf(start, sizeof start, "2024-05-%02d %02d:%02d:%02d", 1 + i % 28, i / 28 % 24,
                    i % 60, i / 7 % 60);
      std::snprintf(end, sizeof end, "2024-05-%02d %02d:%02d:%02d", 1 + i % 28, i / 28 % 24, i % 60,
                    59);
      char session[24];
      std::snprintf(session, sizeof session, "%016x", 0x5e55'1000 + i);
      dcf::toolbox::Json record{{"start", start},        {"end", end},
                                {"energy", 12000.5 + i}, {"cp_state", 2},
                                {"session_id", session}, {"evcc_id", "00155d1e2f3a"},
                                {"initial_soc", 20},     {"final_soc", 80}};
      if (i % 2 == 0) {
        record["rfid_code"] = "04a1b2c3";
        record["rfid_name"] = "Fleet van";
      }
      ri.hset("charge-" + std::to_string(i % 2) + ":" + session, record);
    }
    dcf::system::Charges::configure(pair.persistent_socket(), {"dev-A", "dev-B"});
    return true;
  }();
  (void)seeded;
}

long pss_kib(pid_t pid) {
  return dcf::bench::proc_kib(pid, "smaps_rollup", "Pss");
}

// The web process with the charge routes, on the stored records, once it has read the history
// for the first time (which enters the records in its index); none, with the benchmark skipped,
// when it does not serve.
std::unique_ptr<dcf::bench::TabWebProcess> history_process(benchmark::State& state) {
  seed_charges();
  auto process = std::make_unique<dcf::bench::TabWebProcess>(
      ws::blueprints::setup_tabs::register_shared_charges_routes);
  if (!process->ok() || process->browser().get("/api/setup/charges?limit=1").status != 200) {
    state.SkipWithError("the web process did not serve");
    return nullptr;
  }
  return process;
}

// A client that pings the persistent server every 200 µs while it lives; the 99th percentile of
// its round trips.
class PingBeside {
 public:
  PingBeside()
      : _thread([this] {
          const dcf::redis_utils::RedisInterface ri(RedisPair::get().persistent_socket());
          while (!_stop.load()) {
            const auto t0 = Clock::now();
            ri.ping();
            _rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  double p99_us() {
    _stop = true;
    _thread.join();
    if (_rounds.empty()) {
      return 0;
    }
    std::sort(_rounds.begin(), _rounds.end());
    return _rounds[_rounds.size() * 99 / 100];
  }
  ~PingBeside() {
    if (_thread.joinable()) {
      _stop = true;
      _thread.join();
    }
  }

 private:
  std::atomic<bool> _stop{false};
  std::vector<double> _rounds;  // of the pinging thread until it is joined
  std::thread _thread;
};

// One request's real time, the web process's CPU time for it, and the bytes it answered (as
// they went: gzipped for a client that takes it).
struct Cost {
  Clock::duration wall{};
  double cpu = 0;
  double bytes = 0;
  int gzipped = 0;
};

bool timed(Browser& browser, const std::string& target, pid_t web, Cost& cost) {
  const double c0 = process_cpu_seconds(web);
  const auto t0 = Clock::now();
  const auto reply = browser.request("GET", target, {{"Accept-Encoding", BROWSER_ENCODINGS}});
  cost.wall += Clock::now() - t0;
  cost.cpu += process_cpu_seconds(web) - c0;
  cost.bytes += static_cast<double>(reply.body.size());
  cost.gzipped += reply.header("Content-Encoding").value_or("") == "gzip" ? 1 : 0;
  return reply.status == 200 && !reply.body.empty();
}

// The route (argument 0: the Charges tab's page, 1: the whole history as JSON, 2: as CSV)
// against the log-in page.
void BM_Paired_HistoryRouteAgainstLogInPage(benchmark::State& state) {
  const auto process = history_process(state);
  if (!process) {
    return;
  }
  Browser anonymous(process->port());
  const int kind = static_cast<int>(state.range(0));
  Cost login;
  Cost route;
  PingBeside ping;
  long round = 0;
  for (auto _ : state) {
    std::string target = "/api/setup/charges/download_csv";
    if (kind == 0) {
      // A place that moves through the history, as turning the tab's pages does.
      target = "/api/setup/charges?limit=" + std::to_string(PAGE_ROWS) +
               "&offset=" + std::to_string(round++ * 50 % RECORDS);
    } else if (kind == 1) {
      target = "/api/setup/charges";
    }
    if (!timed(anonymous, "/api/setup/login", process->pid(), login) ||
        !timed(process->browser(), target, process->pid(), route)) {
      state.SkipWithError("a request failed");
      return;
    }
  }
  const auto n = static_cast<double>(state.iterations());
  const auto ms = [n](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / n;
  };
  state.counters["ratio"] = ms(route.wall) / ms(login.wall);
  state.counters["cpu_ratio"] = route.cpu / login.cpu;
  state.counters["route_ms"] = ms(route.wall);
  state.counters["route_cpu_ms"] = 1e3 * route.cpu / n;
  state.counters["login_ms"] = ms(login.wall);
  state.counters["login_cpu_ms"] = 1e3 * login.cpu / n;
  state.counters["route_kib"] = route.bytes / n / 1024;
  state.counters["route_gzipped"] = route.gzipped / n;
  state.counters["ping_p99_us"] = ping.p99_us();
}
BENCHMARK(BM_Paired_HistoryRouteAgainstLogInPage)
    ->ArgName("whole")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The web process's PSS when idle (after log-in pages), right after four rounds of whole-history
// answers (JSON and CSV) on four clients at once, and 2 s later; the PING beside the answers.
void BM_WebProcessPssAfterWholeHistory(benchmark::State& state) {
  const auto process = history_process(state);
  if (!process) {
    return;
  }
  Browser anonymous(process->port());
  for (int i = 0; i < 20; ++i) {
    anonymous.get("/api/setup/login");
  }
  const long idle = pss_kib(process->pid());
  double idle_ping_p99 = 0;
  {
    PingBeside ping;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    idle_ping_p99 = ping.p99_us();
  }
  long after = 0;
  long later = 0;
  double ping_p99 = 0;
  for (auto _ : state) {
    PingBeside ping;
    std::vector<std::thread> clients;
    std::atomic<int> failed{0};
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&] {
        Browser own = process->browser();
        for (int r = 0; r < 4; ++r) {
          const char* target = r % 2 ? "/api/setup/charges/download_csv" : "/api/setup/charges";
          if (own.request("GET", target, {{"Accept-Encoding", BROWSER_ENCODINGS}}).status != 200) {
            ++failed;
          }
        }
      });
    }
    for (std::thread& c : clients) {
      c.join();
    }
    ping_p99 = ping.p99_us();
    if (failed != 0) {
      state.SkipWithError("a request failed");
      return;
    }
    after = pss_kib(process->pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    later = pss_kib(process->pid());
  }
  state.counters["idle_pss_kib"] = static_cast<double>(idle);
  state.counters["after_pss_kib"] = static_cast<double>(after);
  state.counters["later_pss_kib"] = static_cast<double>(later);
  state.counters["after_over_idle"] = static_cast<double>(after) / static_cast<double>(idle);
  state.counters["ping_p99_us"] = ping_p99;
  state.counters["idle_ping_p99_us"] = idle_ping_p99;
}
BENCHMARK(BM_WebProcessPssAfterWholeHistory)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
