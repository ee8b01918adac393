// The meter values manager on the persistent server of the Redis pair, with two connectors:
// one sampled cycle for both connectors in a transaction (cache reads, readings, two queued
// MeterValues) against the two bare HSET of the same entries that it makes; and the share of one
// core that the three workers use while they wait, over a quiet minute. The counter
// overhead_ratio is ours over bare.
#include <benchmark/benchmark.h>

#include <hiredis/hiredis.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bench/bare_redis.hpp"
#include "bench/cpu_time.hpp"
#include "bench/paired.hpp"
#include "ocpp16/charge_point.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "ocpp16/handlers/outbound_msg_handler.hpp"
#include "tests/fixtures/recording_adapters.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace {

using namespace dcf::ocpp16;
using dcf::bench::bare_command;
using dcf::testing::RedisPair;

const std::string& socket() {
  return RedisPair::get().persistent_socket();
}

// A charge point with two connectors on an emptied server, the keys given stored first.
struct Station {
  explicit Station(std::initializer_list<std::pair<const char*, const char*>> keys) {
    RedisPair::get().flush_all();
    redisContext* bare = redisConnectUnix(socket().c_str());
    for (const auto& [key, value] : keys) {
      bare_command(bare, {"HSET", OCPPConfigHandler::OCPP_KEYS, key, value});
    }
    redisFree(bare);
    OCPPConfigHandler::configure(socket());
    ma.set_readings(Measurand::energy_active_import_register, 1,
                    ReadingMap{{Location::outlet, std::int64_t{1234}}});
    ma.set_readings(Measurand::energy_active_import_register, 2,
                    ReadingMap{{Location::outlet, 5678.5}});
    cp = std::make_unique<ChargePoint>(loop.get_executor(), socket(), ca, ma,
                                       ChargerData{"DC-60", "SN-1", "Faxon", "2.4.1", 2});
  }

  boost::asio::io_context loop;
  dcf::testing::RecordingChargerAdapter ca{2};
  dcf::testing::RecordingMeasurer ma;
  std::unique_ptr<ChargePoint> cp;
};

void BM_Paired_SampledCycle(benchmark::State& state) {
  // The manager's own loop stays off; the benchmark runs its cycle.
  Station station({{"MeterValueSampleInterval", "0"}});
  station.cp->tc->add_transaction(1, 11, "TAG-1", false);
  station.cp->tc->add_transaction(2, 22, "TAG-2", false);
  MeterValuesManager& manager = *station.cp->core->meter_values_manager;
  std::string texts[2];
  for (std::int64_t connector = 1; connector <= 2; ++connector) {
    dcf::toolbox::Json meter_value = dcf::toolbox::Json::array();
    meter_value.push_back(manager.get_meter_values_sampled_data(connector).to_field_dict());
    const call::MeterValuesPayload request(connector, meter_value, connector * 11);
    texts[connector - 1] = dcf::toolbox::dump_json(
        OCPPMsg{"999999999", outbound_payload(request), connector, false}.to_json());
  }
  redisContext* bare = redisConnectUnix(socket().c_str());
  int field = 0;
  const auto times = dcf::bench::paired_loop(
      state,
      [&] {
        bare_command(bare, {"HSET", "bench:queue", std::to_string(++field), texts[0]});
        bare_command(bare, {"HSET", "bench:queue", std::to_string(++field), texts[1]});
      },
      [&] { manager._sampled_cycle(); });
  state.counters["overhead_ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
  redisFree(bare);
}
BENCHMARK(BM_Paired_SampledCycle);

// The clock-aligned value of one connector over a full interval of 900 s (30 samples of the energy
// register and of three-phase voltage) against a bare copy and sum of the same numbers.
void BM_Paired_AlignedValue(benchmark::State& state) {
  Station station({{"MeterValueSampleInterval", "0"},
                   {"ClockAlignedDataInterval", "900"},
                   {"MeterValuesAlignedData", "Energy.Active.Import.Register,Voltage"},
                   {"StopTxnAlignedData", "none"}});
  MeterValuesManager& manager = *station.cp->core->meter_values_manager;
  manager._stop_thread(CLOCK_ALIGNED_STORING_KW);
  manager._stop_thread(CLOCK_ALIGNED_KW);
  manager._init_clock_aligned_dict();
  const auto start = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000));
  std::vector<double> numbers;
  for (int i = 0; i < 30; ++i) {
    const std::int64_t wh = 1000 + 7 * i;
    const double v = 230.0 + 0.1 * i;
    station.ma.set_readings(Measurand::energy_active_import_register, 1,
                            ReadingMap{{Location::outlet, wh}});
    station.ma.set_readings(Measurand::voltage, 1,
                            ReadingMap{{Location::outlet, PhaseValues{v, v + 1, v - 1}}});
    manager.store_clock_aligned_values(start + std::chrono::seconds(30 * i));
    numbers.insert(numbers.end(), {static_cast<double>(wh), v, v + 1, v - 1});
  }
  const auto end = start + std::chrono::seconds(900);
  double sink = 0;
  const auto times = dcf::bench::paired_loop(
      state,
      [&] {
        std::vector<double> copy = numbers;
        double sum = 0;
        for (const double n : copy) {
          sum += n;
        }
        benchmark::DoNotOptimize(sum);
        sink += sum;
      },
      [&] { benchmark::DoNotOptimize(manager.get_meter_values_aligned_data(1, start, end)); });
  benchmark::DoNotOptimize(sink);
  state.counters["overhead_ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
}
BENCHMARK(BM_Paired_AlignedValue);

// The three workers asleep: sampling every 60 s with no transaction, clock-aligned values every
// 15 minutes, their samples stored every 30 s.
void BM_IdleWorkers(benchmark::State& state) {
  Station station({{"MeterValueSampleInterval", "60"}, {"ClockAlignedDataInterval", "900"}});
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the workers' first passes
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["cpu_share"] = (process_cpu_seconds() - before) / wall;
  }
}
BENCHMARK(BM_IdleWorkers)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
