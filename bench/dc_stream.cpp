// The DC parameter stream over a simulated current demand: the production driver and link to the
// module model of the device simulator (in this process), the car sending its DC charge
// parameters every 50 ms while another thread takes them off the link as the message thread does,
// and SendDCParametersThread streaming for three seconds. Counters: the largest gap between two
// updates arriving at the module as a fraction of the module's 500 ms, the mean gap in ms and
// the updates per second (and how many of the car's frames were taken meanwhile).
//
// And one update of the stream as its thread makes it (the limits read from the record, the
// answered update noted on it) together with the ages the emergency thread checks, as a ratio
// against the same update sent from a record made beforehand; and the output's bounds that the
// stream holds before each update, as a figure beside the update without them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/module_link_seams.hpp"
#include "bench/swapped_pairs.hpp"
#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "sim/comm_module/car_notifications.hpp"
#include "sim/comm_module/station_services.hpp"
#include "sim/devices/simulator.hpp"
#include "src/evse/framing/spiadapter.hpp"
#include "src/evse/power_derating/power_derating.hpp"
#include "src/evse/power_output.hpp"
#include "src/evse/threads/send_dc_parameters.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "tests/fixtures/device_fakes.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/src/evse/charging_store.hpp"

namespace {

using namespace dcf::evse;
using Steady = std::chrono::steady_clock;

// The simulator with the station's module model, recording when each DC update arrives, and a
// driver on it with its link started. The module answers a DC update at once: what is measured is
// the station's side of the stream.
struct Station {
  Station() : flags(dcf::testing::RedisPair::get().volatile_socket()) {
    auto model = std::make_unique<dcf::sim::StationModuleModel>(
        dcf::sim::ModelOptions{{"dc_update_ms", "0"}});
    module = model.get();
    dcf::sim::ServiceDispatcher& dispatcher = module->services().dispatcher();
    module->set_handler(
        [this, &dispatcher](const dcf::sim::HostFrame& frame, dcf::sim::CommModuleModel& m) {
          if (frame.mod_id == 0x27 && frame.sub_id == 0x63) {
            std::lock_guard guard(mutex);
            arrivals.push_back(Steady::now());
          }
          dispatcher.handle(frame, m);
        });
    std::vector<std::unique_ptr<dcf::sim::DeviceModel>> models;
    models.push_back(std::move(model));
    simulator = std::make_unique<dcf::sim::DeviceSimulator>(dir.path().string(), std::move(models));
    simulator->start();
    sim_dir = std::make_unique<dcf::testing::ScopedSimDir>(dir.path().string());
    driver = std::make_unique<whitebeet::Whitebeet>(flags, dcf::bench::driver_seams());
    driver->framing.initialize_framing();
  }
  ~Station() {
    driver->stop();
    sim_dir.reset();
    simulator->stop();
  }

  dcf::testing::TempDir dir;
  dcf::sim::StationModuleModel* module = nullptr;
  std::unique_ptr<dcf::sim::DeviceSimulator> simulator;
  std::unique_ptr<dcf::testing::ScopedSimDir> sim_dir;
  whitebeet::WhitebeetFlags flags;
  std::unique_ptr<whitebeet::Whitebeet> driver;
  std::mutex mutex;  // guards arrivals
  std::vector<Steady::time_point> arrivals;
};

// The car's DC charge parameters during current demand.
dcf::sim::car::Bytes current_demand() {
  using dcf::sim::PhysicalValue;
  dcf::sim::car::DcChargeParameters record{};
  record.max_voltage = PhysicalValue::whole(450);
  record.max_current = PhysicalValue::whole(125);
  record.max_power = PhysicalValue::whole(50000);
  record.ready = true;
  record.soc = 42;
  record.target_voltage = PhysicalValue::whole(400);
  record.target_current = PhysicalValue::whole(55);
  return dcf::sim::car::encode(record);
}

// A fresh store, and the derating of a processor at a normal temperature: full power.
void fresh_store_at_a_normal_temperature() {
  dcf::evse::testing::fresh_charging_store();
  PowerDerating& derating = PowerDerating::instance();
  derating._set_power_derating_cfg(dcf::toolbox::Json::parse(
      R"({"min_power": 0, "max_power": 40000, "min_temp": 70, "max_temp": 85})"));
  derating._set_cpu_temp(60.0);
}

void BM_DcStreamDuringCurrentDemand(benchmark::State& state) {
  fresh_store_at_a_normal_temperature();
  Station station;
  Charge charge(0);
  charge.register_measures(400.0, 55.0);
  const dcf::sim::car::Bytes demand = current_demand();

  double largest = 0.0;
  double mean = 0.0;
  double rate = 0.0;
  std::atomic<int> taken{0};
  for (auto _ : state) {
    dcf::toolbox::Event stop;
    std::atomic<bool> demanding{true};
    std::thread car([&] {
      while (demanding) {
        dcf::sim::car::send(*station.module, 0x85, demand);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    std::thread taker([&] {
      const int subs[] = {0x85};
      while (demanding) {
        if (auto n = station.driver->v2gEvseReceiveRequestSilent(
                0x27, subs, {.timeout = 0.1, .noisy_timeout = false})) {
          ++taken;
          benchmark::DoNotOptimize(station.driver->v2gEvseParseDCChargeParametersChanged(
              framing::ByteView(n->payload.data(), n->payload.size())));
        }
      }
    });
    dcf::testing::DeviceCalls calls;
    dcf::testing::FakePowerStage stage(calls);
    PowerOutput output(stage, charge);
    threads::SendDCParametersThread stream(0, *station.driver, charge, output, stop);
    {
      std::lock_guard guard(station.mutex);
      station.arrivals.clear();
    }
    stream.start();
    stream._flag_change_callback(
        dcf::toolbox::Json{{"set_schedules_sent", true}, {"session_stopped", false}});
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop.set();
    stream.join();
    demanding = false;
    car.join();
    taker.join();

    std::lock_guard guard(station.mutex);
    const std::vector<Steady::time_point>& at = station.arrivals;
    double gap_sum = 0.0;
    for (size_t i = 1; i < at.size(); ++i) {
      const double gap = std::chrono::duration<double>(at[i] - at[i - 1]).count();
      largest = std::max(largest, gap);
      gap_sum += gap;
    }
    if (at.size() > 1) {
      mean = gap_sum / static_cast<double>(at.size() - 1);
      rate = static_cast<double>(at.size()) / 3.0;
    }
  }
  state.counters["largest_gap_of_500ms"] = largest / 0.5;
  state.counters["mean_gap_ms"] = mean * 1000.0;
  state.counters["updates_per_s"] = rate;
  state.counters["car_frames_taken"] = taken.load();
}
BENCHMARK(BM_DcStreamDuringCurrentDemand)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The ratio is on the calling thread's processor time: the exchange with the module (the link
// thread's transfers, the module's answer) is the same in both forms and its wall time varies more
// than what ours adds to it; the wall ratio is given beside.
void report(benchmark::State& state, const dcf::bench::SwappedTimes& times) {
  state.counters["ratio"] = times.cpu.ratio();
  state.counters["wall_over_bare"] = times.wall.ratio();
  state.counters["bare_us"] = times.wall.bare_ns_per(state.iterations()) / 1000.0;
}

void BM_Paired_StreamUpdateWithLimitsAndAges(benchmark::State& state) {
  fresh_store_at_a_normal_temperature();
  Station station;
  Charge charge(0);
  charge.register_measures(400.0, 50.0);
  charge.set_control_pilot(6.0);
  dcf::toolbox::Event stop;
  dcf::testing::DeviceCalls calls;
  dcf::testing::FakePowerStage stage(calls);
  PowerOutput output(stage, charge);
  threads::SendDCParametersThread stream(0, *station.driver, charge, output, stop);
  const comm_module::DcChargingUpdate prepared = stream._get_charging_parameters();
  const dcf::bench::SwappedTimes times = dcf::bench::swapped_loop(
      state,
      [&] {
        try {
          station.driver->v2gEvseUpdateDcChargingParameters(prepared);
        } catch (const dcf::TimeoutError&) {
          // an answer lost on a busy machine: the stream sends the next one, as ours does
        }
      },
      [&] {
        stream._send_dc_charging_parameters_update();
        benchmark::DoNotOptimize(charge.cp_reading_age());
        benchmark::DoNotOptimize(charge.dc_stream_age());
      },
      [] {});
  report(state, times);
}
BENCHMARK(BM_Paired_StreamUpdateWithLimitsAndAges)->Iterations(2000)->Unit(benchmark::kMillisecond);

// Both bounds armed and within their time, as during current demand after a stop decision: the
// checks run in full and act on nothing.
void BM_Paired_StreamUpdateWithOutputBounds(benchmark::State& state) {
  fresh_store_at_a_normal_temperature();
  Station station;
  Charge charge(0);
  charge.register_measures(400.0, 50.0);
  dcf::toolbox::Event stop;
  dcf::testing::DeviceCalls calls;
  dcf::testing::FakePowerStage stage(calls);
  PowerOutput output(stage, charge);
  threads::SendDCParametersThread stream(0, *station.driver, charge, output, stop);
  const double far = dcf::platform::clock().monotonic() + 3600.0;
  output.demand_expected(far);
  output.stop_due(far);
  const dcf::bench::SwappedTimes times = dcf::bench::swapped_loop(
      state, [&] { stream._send_dc_charging_parameters_update(); },
      [&] {
        stream._watch_output(dcf::platform::clock().monotonic());
        stream._send_dc_charging_parameters_update();
      },
      [] {});
  if (output.stopped()) {
    state.SkipWithError("a bound acted");
  }
  // The bounds' checks are a clock read and two comparisons beside an exchange with the module:
  // the two forms are the same within the machine's noise, so this is a figure, not a floor's
  // ratio.
  state.counters["with_bounds_over_without"] = times.cpu.ratio();
  state.counters["wall_over_bare"] = times.wall.ratio();
  state.counters["bare_us"] = times.wall.bare_ns_per(state.iterations()) / 1000.0;
}
BENCHMARK(BM_Paired_StreamUpdateWithOutputBounds)->Iterations(2000)->Unit(benchmark::kMillisecond);

}  // namespace
