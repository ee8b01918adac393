// The simulated car's DC session against the production driver and link, with the station's
// DC update feed back to back on its own thread: the largest and the mean gap between the
// updates the module takes, as fractions of the 500 ms within which it needs one.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "sim/comm_module/car/update_watchdog.hpp"
#include "tests/evse/whitebeet/car/car_fixture.hpp"

namespace {

using dcf::evse::whitebeet::testing::CarFixture;

struct Session final : CarFixture {
  void TestBody() override {}
};

void BM_CarSessionUpdateGaps(benchmark::State& state) {
  for (auto _ : state) {
    Session session;
    dcf::toolbox::Json scenario = dcf::evse::whitebeet::testing::base_scenario();
    scenario["battery"]["capacity_wh"] = 100000;
    scenario["stop"] = {{"at", "duration"}, {"seconds", static_cast<double>(state.range(0))}};
    session.load(scenario);
    const dcf::toolbox::Json summary = session.run_session();
    const auto updates = session.traced(">", 0x27, 0x63);
    double largest = 0;
    for (std::size_t i = 1; i < updates.size(); ++i) {
      largest = std::max(largest, updates[i].stamp - updates[i - 1].stamp);
    }
    const double patience =
        std::chrono::duration<double>(dcf::sim::car::UpdateWatchdog::PATIENCE).count();
    const double mean = updates.size() > 1 ? (updates.back().stamp - updates.front().stamp) /
                                                 static_cast<double>(updates.size() - 1)
                                           : 0;
    state.counters["updates"] = static_cast<double>(updates.size());
    state.counters["largest_gap_of_500ms"] = largest / patience;
    state.counters["mean_gap_of_500ms"] = mean / patience;
    state.counters["ended_by_duration"] = summary.value("ended", "") == "duration" ? 1 : 0;
  }
}
BENCHMARK(BM_CarSessionUpdateGaps)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
