// The set-up routes that move files, each against its floor: an upload through the package route
// against a bare write of the same bytes into the same folder; the web process's peak memory
// during a 100 MiB upload against its idle figure; the CSV of 10 000 charges through the route
// against the charge history's own export, alternated in one loop so that load on the machine
// weighs on both alike; the charge list of 10 000 charges (whole, and the
// Charges tab's page) with a browser's Accept-Encoding against the same without compression.
// The web process is forked as in the station.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/chargebox.hpp"
#include "bench/cpu_time.hpp"
#include "bench/floor.hpp"
#include "bench/process_usage.hpp"
#include "bench/tab_web_process.hpp"
#include "redis_utils/redis_interface.hpp"
#include "system/charges.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/webserver/setup_tabs/tab_server.hpp"
#include "tests/webserver/web_fixture.hpp"
#include "toolbox/appupdater/app_updater.hpp"
#include "toolbox/text.hpp"
#include "webserver/blueprints/setup_tabs/charges.hpp"
#include "webserver/blueprints/setup_tabs/upload.hpp"
#include "webserver/webapp.hpp"

namespace {

namespace ws = dcf::webserver;
namespace fs = std::filesystem;
using dcf::testing::RedisPair;

constexpr std::size_t kMiB = 1024 * 1024;

long status_kib(pid_t pid, const std::string& field) {
  return dcf::bench::proc_kib(pid, "status", field);
}

// The web process with the upload and charge routes; the package folder and the temporary
// folder in a scratch folder of the benchmark.
class WebProcess {
 public:
  fs::path zip_dir() const { return scratch.path() / ".dc_faxon_zip"; }

  dcf::testing::TempDir scratch{"bench-tabs"};
  // The updater's folders are set before the process is forked.
  const bool updater_set = [this] {
    dcf::appupdater::AppUpdater::instance().initialize(
        scratch.path().string(), (scratch.path() / "dc_faxon").string(), zip_dir().string());
    return true;
  }();
  dcf::bench::TabWebProcess tabs{[zips = zip_dir()](ws::framework::Blueprint& bp) {
    ws::blueprints::setup_tabs::register_shared_setup_upload_routes(bp, zips);
    ws::blueprints::setup_tabs::register_shared_charges_routes(bp);
  }};
  const bool ok = tabs.ok();
  dcf::testing::Browser* const browser = ok ? &tabs.browser() : nullptr;
  const std::string token = ok ? ws::test::csrf_token(*browser) : std::string();
  std::uint16_t port() const { return tabs.port(); }
};

// Streams an upload of `bytes` bytes (no package: the updater refuses it at once) from a 1 MiB
// buffer; returns the reply's status.
int stream_upload(WebProcess& process, std::size_t bytes) {
  const std::string chunk(kMiB, 'x');
  const std::string part = ws::test::multipart_file("file", "payload.bin", "");
  const std::size_t split = part.find("\r\n\r\n") + 4;
  const std::string head = part.substr(0, split);
  const std::string tail = part.substr(split);
  dcf::testing::RawConnection connection(process.port());
  connection.send("POST /api/setup/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: session=" +
                  process.browser->session() + "\r\nX-CSRF-Token: " + process.token +
                  "\r\nContent-Type: " + std::string(ws::test::MULTIPART_TYPE) +
                  "\r\nContent-Length: " + std::to_string(head.size() + bytes + tail.size()) +
                  "\r\n\r\n" + head);
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
    connection.send(std::string_view(chunk).substr(0, std::min(chunk.size(), bytes - sent)));
  }
  connection.send(tail);
  const auto reply = connection.read_response(std::chrono::seconds(120));
  return reply ? reply->status : 0;
}

void BM_UploadThroughRoute(benchmark::State& state) {
  WebProcess process;
  if (!process.ok) {
    state.SkipWithError("the web process did not serve");
    return;
  }
  const auto bytes = static_cast<std::size_t>(state.range(0)) * kMiB;
  for (auto _ : state) {
    if (stream_upload(process, bytes) != 500) {
      state.SkipWithError("the upload was not refused as expected");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_UploadThroughRoute)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareWriteIntoPackageFolder(benchmark::State& state) {
  dcf::testing::TempDir scratch{"bench-tabs"};
  const std::string chunk(kMiB, 'x');
  const auto bytes = static_cast<std::size_t>(state.range(0)) * kMiB;
  const std::string path = (scratch.path() / "payload.bin").string();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (std::size_t done = 0; done < bytes; done += chunk.size()) {
      benchmark::DoNotOptimize(::write(fd, chunk.data(), chunk.size()));
    }
    ::close(fd);
    ::unlink(path.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BareWriteIntoPackageFolder)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_UploadPeakMemory(benchmark::State& state) {
  WebProcess process;
  if (!process.ok) {
    state.SkipWithError("the web process did not serve");
    return;
  }
  stream_upload(process, kMiB);  // warm: every path once
  const long idle_rss = status_kib(process.tabs.pid(), "VmRSS");
  const long idle_peak = status_kib(process.tabs.pid(), "VmHWM");
  for (auto _ : state) {
    if (stream_upload(process, 100 * kMiB - 4096) != 500) {
      state.SkipWithError("the upload was not refused as expected");
      return;
    }
  }
  const long peak = status_kib(process.tabs.pid(), "VmHWM");
  state.counters["idle_rss_kib"] = static_cast<double>(idle_rss);
  state.counters["idle_peak_kib"] = static_cast<double>(idle_peak);
  state.counters["upload_peak_kib"] = static_cast<double>(peak);
  state.counters["peak_over_idle"] = static_cast<double>(peak) / static_cast<double>(idle_rss);
}
BENCHMARK(BM_UploadPeakMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 10 000 stored charges.
void seed_charges() {
  const auto& pair = RedisPair::get();
  pair.flush_all();
  dcf::system::Charges::configure(pair.persistent_socket(), {"dev-A", "dev-B"});
  const dcf::redis_utils::RedisInterface ri(pair.persistent_socket());
  for (int i = 0; i < 10000; ++i) {
    const std::string start = "2024-05-" + std::to_string(1 + i % 28) +
                              " 08:" + std::to_string(10 + i % 50) + ":" +
                              std::to_string(10 + i / 200);
    ri.hset("charge-" + std::to_string(i % 2) + ":s" + std::to_string(i),
            dcf::toolbox::Json{{"start", start},
                               {"end", start},
                               {"energy", 12.5 + i},
                               {"rfid_code", "04a1b2c3"},
                               {"rfid_name", "Van"}});
  }
}

// The export through the route (the web process's work) and the charge history's own export in
// this process, alternately: the counter ratio is the route's real time over the export's;
// cpu_over_bare the web process's CPU time for the route over this process's for the export.
void BM_Paired_CsvThroughRoute(benchmark::State& state) {
  seed_charges();
  WebProcess process;
  if (!process.ok) {
    state.SkipWithError("the web process did not serve");
    return;
  }
  dcf::system::Charges& charges = dcf::system::Charges::instance();
  const pid_t web = process.tabs.pid();
  using Clock = std::chrono::steady_clock;
  Clock::duration bare_wall{};
  Clock::duration route_wall{};
  double bare_cpu = 0;
  double route_cpu = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const double c0 = process_cpu_seconds();
    const std::string path = charges.save_csv().first;
    const double c1 = process_cpu_seconds();
    const auto t1 = Clock::now();
    ::unlink(path.c_str());
    const double w0 = process_cpu_seconds(web);
    const auto t2 = Clock::now();
    const auto reply = process.browser->get("/api/setup/charges/download_csv");
    const auto t3 = Clock::now();
    const double w1 = process_cpu_seconds(web);
    if (reply.status != 200) {
      state.SkipWithError("the export failed");
      return;
    }
    benchmark::DoNotOptimize(reply.body.size());
    bare_wall += t1 - t0;
    route_wall += t3 - t2;
    bare_cpu += c1 - c0;
    route_cpu += w1 - w0;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ratio"] =
      static_cast<double>(route_wall.count()) / static_cast<double>(bare_wall.count());
  state.counters["cpu_over_bare"] = route_cpu / bare_cpu;
  state.counters["bare_ms"] = std::chrono::duration<double, std::milli>(bare_wall).count() / n;
  state.counters["bare_cpu_ms"] = 1e3 * bare_cpu / n;
  state.counters["route_cpu_ms"] = 1e3 * route_cpu / n;
}
BENCHMARK(BM_Paired_CsvThroughRoute)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// What a browser offers, and nothing.
constexpr const char* BROWSER_ENCODINGS = "gzip, deflate, br, zstd";

// The charge list of 10 000 charges: the whole history (argument 0) or the page the Charges tab
// asks for (1), each with a browser's Accept-Encoding (second argument 1) and without (0); the
// bytes received as a counter.
void BM_ChargesRoute(benchmark::State& state) {
  seed_charges();
  WebProcess process;
  if (!process.ok) {
    state.SkipWithError("the web process did not serve");
    return;
  }
  const std::string target =
      state.range(0) == 0 ? "/api/setup/charges" : "/api/setup/charges?limit=51&offset=0";
  dcf::testing::HttpHeaders headers;
  if (state.range(1) == 1) {
    headers.emplace_back("Accept-Encoding", BROWSER_ENCODINGS);
  }
  std::size_t received = 0;
  for (auto _ : state) {
    const auto reply = process.browser->request("GET", target, headers);
    if (reply.status != 200) {
      state.SkipWithError("the list failed");
      return;
    }
    received = reply.body.size();
  }
  state.counters["bytes"] = static_cast<double>(received);
}
BENCHMARK(BM_ChargesRoute)
    ->ArgNames({"page", "browser"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

DCF_BENCH_FLOOR(BM_UploadThroughRoute, BM_BareWriteIntoPackageFolder);

}  // namespace
