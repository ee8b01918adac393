// A direct method's round trip through the IoT hub simulator (control socket, the simulator's own
// client, the broker, a device answering at once, and back) against a bare publish-and-receive
// round trip of that device on the same broker. Their ratio is what the simulator adds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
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

// Each iteration's time is the median of kSamples round trips: now and then one exchange on the
// broker waits about a second on a busy machine, which in a mean outweighs what the two forms
// differ by.
constexpr int kSamples = 5;

template <class RoundTrip>
void median_of_samples(benchmark::State& state, RoundTrip round_trip) {
  using Clock = std::chrono::steady_clock;
  std::array<double, kSamples> seconds{};
  for (auto _ : state) {
    for (double& sample : seconds) {
      const auto start = Clock::now();
      round_trip();
      sample = std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::nth_element(seconds.begin(), seconds.begin() + kSamples / 2, seconds.end());
    state.SetIterationTime(seconds[kSamples / 2]);
  }
}

void BM_MethodRoundTrip(benchmark::State& state) {
  World& w = world();
  std::atomic<bool> stop{false};
  std::thread responder([&] { w.answer_methods(stop); });
  median_of_samples(state,
                    [&] { benchmark::DoNotOptimize(w.hub.call("bench", "ping", "{}", 10)); });
  stop = true;
  responder.join();
}
BENCHMARK(BM_MethodRoundTrip)->UseManualTime()->MinTime(0.1)->Unit(benchmark::kMicrosecond);

void BM_BarePublishReceive(benchmark::State& state) {
  World& w = world();
  median_of_samples(state, [&] {
    w.device->publish("$iothub/bench/echo", "{}", 0);
    benchmark::DoNotOptimize(w.device->next(10s));
  });
}
BENCHMARK(BM_BarePublishReceive)->UseManualTime()->MinTime(0.1)->Unit(benchmark::kMicrosecond);

DCF_BENCH_FLOOR(BM_MethodRoundTrip, BM_BarePublishReceive);

}  // namespace
