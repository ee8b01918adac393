// The cloud's "getmeasurespowermeter" through the handler's execute (payload checks, the
// address, one request, the body's decoding, the answer and its log lines) against a bare curl
// GET of the same page with a new handle, both on a local HTTP server serving a 4 KiB data page.
// Both run alternately in one loop; the counter ratio is the command's time over the bare GET's.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <string>
#include <thread>

#include "bench/paired.hpp"
#include "src/cloudiot/direct_methods/power_meter.hpp"
#include "tests/external_pty/world.hpp"

namespace {

using dcf::toolbox::Json;

size_t keep(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_Paired_PowerMeter(benchmark::State& state) {
  dcf::config::testing::World::get();
  std::string page = "<data>";
  while (page.size() < 4096) {
    page += "<p n=\"" + std::to_string(page.size()) + "\">230.1</p>";
  }
  page += "</data>";
  httplib::Server server;
  server.Get("/services/data.xml", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/xml; charset=utf-8");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  dcf::morlan::cloudiot::GetMeasuresPowerMeterMethodHandler handler;
  const Json payload = {{"ip", "127.0.0.1"}, {"port", port}, {"user", "admin"}, {"password", "pw"}};
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port) + "/services/data.xml?user=admin&password=pw";
  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state,
      [&] {
        CURL* curl = curl_easy_init();
        std::string body;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        benchmark::DoNotOptimize(body);
      },
      [&] { benchmark::DoNotOptimize(handler.execute(payload, 0)); });
  server.stop();
  serving.join();
  state.counters["ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
}
BENCHMARK(BM_Paired_PowerMeter)->MinTime(2.0)->UseRealTime();

}  // namespace
