// The station's own DC parameter stream as the simulated car sees it: the whole program in the
// emulator environment charges the car for five sessions in a row, and each session's largest
// gap between two updates is taken from the car's summary. Reported as fractions of the
// module's 500 ms update limit: the largest over all sessions and the mean of the sessions'
// largest gaps.
// The floor, in the same run: a bare thread that waits the module's answer time back to back
// (the stream's own wait: each update is sent once the one before is answered), its wake-ups
// taken in the same windows as the station's updates (from the simulator's trace). The ratio is
// the station's mean gap over the floor's; the floor's largest gap is given beside the station's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

#include "bench/paced_stream.hpp"
#include "sim/comm_module/car/limits.hpp"
#include "sim/comm_module/station_services.hpp"
#include "tests/app/car_station.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/json.hpp"

namespace {

using dcf::testing::station::CarStation;

constexpr int SESSIONS = 5;

void BM_StationUpdateGapsOverFiveSessions(benchmark::State& state) {
  for (auto _ : state) {
    CarStation car;
    if (!car.error().empty()) {
      state.SkipWithError(car.error().c_str());
      return;
    }
    dcf::testing::TempDir dir;
    const std::string path = (dir.path() / "car.json").string();
    std::ofstream(path) << R"({
      "protocol": "ISO", "evcc_id": "0a0b0c0d0e0f", "session_id": "0102030405060708",
      "battery": {"capacity_wh": 40000, "voltage": 400, "initial_soc": 40, "target_soc": 90},
      "limits": {"max_voltage": 450, "max_current": 125, "max_power": 50000},
      "current_demand": 100, "energy_transfer_mode": 2, "plug_in_s": 1, "unplug_s": 1,
      "sessions": 5, "pause_s": 3, "stop": {"at": "duration", "seconds": 10},
      "cards": [{"uid": "04a23b1c", "phase": "authorization"}]})";
    std::vector<double> floor_stamps;
    {
      dcf::bench::PacedStamps floor(
          std::chrono::milliseconds(dcf::sim::StationModuleModel::DEFAULT_DC_UPDATE_MS));
      car.devices().control({"model", "comm_module", "car", "scenario", path});
      if (!car.wait_summaries(SESSIONS, std::chrono::seconds(600))) {
        state.SkipWithError("the car's sessions did not end");
        return;
      }
      floor_stamps = floor.stamps();
    }
    // The station's DC updates as the module took them, each session's stream one stretch.
    const std::vector<double> updates = car.traced("> 27 63");
    const auto streams = dcf::bench::stretches(updates, 1.0);
    const dcf::bench::Gaps station_gaps = dcf::bench::gaps_within(updates, streams);
    const dcf::bench::Gaps floor_gaps = dcf::bench::gaps_within(floor_stamps, streams);
    const double limit_ms =
        dcf::sim::car::standard_seconds(dcf::sim::car::Limit::dc_update, true) * 1000;
    double largest = 0;
    double sum = 0;
    int ended_by_duration = 0;
    int broken = 0;
    for (const dcf::toolbox::Json& summary : car.summaries()) {
      const double gap = summary["largest_gap_ms"].get<double>();
      largest = std::max(largest, gap);
      sum += gap;
      ended_by_duration += summary["ended"] == "duration" ? 1 : 0;
      broken += static_cast<int>(summary["broken_limits"].size());
    }
    state.counters["sessions"] = SESSIONS;
    state.counters["largest_gap_of_500ms"] = largest / limit_ms;
    state.counters["mean_largest_gap_of_500ms"] = sum / SESSIONS / limit_ms;
    state.counters["ended_by_duration"] = ended_by_duration;
    state.counters["broken_limits"] = broken;
    state.counters["mean_gap_ms"] = station_gaps.mean_s() * 1000;
    state.counters["floor_mean_gap_ms"] = floor_gaps.mean_s() * 1000;
    state.counters["floor_largest_gap_of_500ms"] = floor_gaps.largest_s * 1000 / limit_ms;
    state.counters["floor_ratio"] =
        floor_gaps.count > 0 ? station_gaps.mean_s() / floor_gaps.mean_s() : 0;
  }
}
BENCHMARK(BM_StationUpdateGapsOverFiveSessions)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
