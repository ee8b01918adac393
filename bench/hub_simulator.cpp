// A direct method's round trip through the IoT hub simulator (control socket, the simulator's own
// client, the broker, a device answering at once, and back) against a bare publish-and-receive
// round trip of that device on the same broker. Their ratio is what the simulator adds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "bench/floor.hpp"
#include "bench/hub_device.hpp"

namespace {

using namespace std::chrono_literals;
using World = dcf::bench::HubDevice;

World& world() {
  static World w;
  return w;
}

void BM_MethodRoundTrip(benchmark::State& state) {
  World& w = world();
  std::atomic<bool> stop{false};
  std::thread responder([&] { w.answer_methods(stop); });
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.hub.call("bench", "ping", "{}", 10));
  }
  stop = true;
  responder.join();
}
BENCHMARK(BM_MethodRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BarePublishReceive(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    w.device->publish("$iothub/bench/echo", "{}", 0);
    benchmark::DoNotOptimize(w.device->next(10s));
  }
}
BENCHMARK(BM_BarePublishReceive)->UseRealTime()->Unit(benchmark::kMicrosecond);

DCF_BENCH_FLOOR(BM_MethodRoundTrip, BM_BarePublishReceive);

}  // namespace
