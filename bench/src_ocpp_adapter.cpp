// The charger adapter's state query against a bare command exchange with the same charging
// process, and how long a pass stalls the OCPP loop while the charging processes are silent. The
// measurer adapter's getters against bare reads of the same fields.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include "bench/floor.hpp"
#include "bench/paired.hpp"
#include "src/evse/api/evse_api.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/meter/software_meter.hpp"
#include "src/ocpp/morlan_adapter.hpp"
#include "src/ocpp/morlan_measurer_adapter.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/ocpp/adapter_fixture.hpp"

namespace {

using dcf::morlan::ocpp::MorlanAdapter;
using dcf::morlan::ocpp::testing::ChargingProcesses;
using dcf::toolbox::Json;

// The station with both connectors unlocked, and a charging state to answer with.
void prepare() {
  dcf::morlan::ocpp::testing::prepare_station();
  for (int conn_id = 0; conn_id < 2; ++conn_id) {
    dcf::authorization::testing::station().set_config("BASIC", "locked", 0, conn_id);
  }
}

const char* state_of(int64_t arg) {
  return arg == 0 ? "T9" : "TIdle";
}

// The floor: one GetChargerState exchange.
void BM_BareGetState(benchmark::State& state) {
  prepare();
  ChargingProcesses processes;
  processes.set(0, Json(state_of(state.range(0))));
  const dcf::evse::api::EvseApi api;
  for (auto _ : state) {
    benchmark::DoNotOptimize(api.get_state(0));
  }
}
BENCHMARK(BM_BareGetState)->Arg(0)->Arg(1)->UseRealTime();

// The same exchange, the authorisation's decision and, for a free connector, its lock and any
// scheduled availability.
void BM_ConnectorStatus(benchmark::State& state) {
  prepare();
  ChargingProcesses processes;
  processes.set(0, Json(state_of(state.range(0))));
  MorlanAdapter adapter(dcf::testing::RedisPair::get().persistent_socket());
  for (auto _ : state) {
    benchmark::DoNotOptimize(adapter.get_connector_status(1));
  }
}
BENCHMARK(BM_ConnectorStatus)->Arg(0)->Arg(1)->UseRealTime();

// Both charging processes silent: the station query (0) and one pass of the status loop over
// connectors 1 and 2. Each query waits out the command's reply time-out.
void BM_SilentStall(benchmark::State& state) {
  prepare();
  ChargingProcesses processes;
  MorlanAdapter adapter(dcf::testing::RedisPair::get().persistent_socket());
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(adapter.get_connector_status(0));
    } else {
      benchmark::DoNotOptimize(adapter.get_connector_status(1));
      benchmark::DoNotOptimize(adapter.get_connector_status(2));
    }
  }
  state.counters["timeouts"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * dcf::evse::api::EvseApi::_req_timeout,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SilentStall)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A charging connector 0: a meter sample, an energy register and a charge record with a state of
// charge.
void feed_connector() {
  dcf::evse::SoftwareMeter meter(0);
  meter.update_measures(50.0, 400.0);
  meter.register_delta_energy(1234.9);
  meter.flush();
  static dcf::evse::Charge* charge = [] {
    auto* made = new dcf::evse::Charge(0);
    made->start();
    return made;
  }();
  charge->soc(57);
}

// The reads each getter makes, bare: 0 voltage (one HGET), 1 power (two), 2 energy register
// (one, persistent), 3 state of charge (HGETALL of the charge record).
void bare_reads(redisContext* vol, redisContext* per, int64_t getter) {
  const auto one = [](redisContext* ctx, const char* format) {
    freeReplyObject(redisCommand(ctx, format));
  };
  switch (getter) {
    case 0:
      one(vol, "HGET meter-0 voltage");
      break;
    case 1:
      one(vol, "HGET meter-0 voltage");
      one(vol, "HGET meter-0 amperage");
      break;
    case 2:
      one(per, "HGET meter-0 energy");
      break;
    default:
      one(vol, "HGETALL charge-0:current");
  }
}

// The getter and its bare reads alternately; overhead_ratio is the getter over the bare reads.
void BM_MeasurerGetter(benchmark::State& state) {
  prepare();
  feed_connector();
  const auto& pair = dcf::testing::RedisPair::get();
  redisContext* vol = redisConnectUnix(pair.volatile_socket().c_str());
  redisContext* per = redisConnectUnix(pair.persistent_socket().c_str());
  dcf::morlan::ocpp::MorlanMeasurerAdapter ma;
  const int64_t getter = state.range(0);
  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state, [&] { bare_reads(vol, per, getter); },
      [&] {
        switch (getter) {
          case 0:
            benchmark::DoNotOptimize(ma.get_voltage(1));
            break;
          case 1:
            benchmark::DoNotOptimize(ma.get_power_active_import(1));
            break;
          case 2:
            benchmark::DoNotOptimize(ma.get_energy_active_import(1));
            break;
          default:
            benchmark::DoNotOptimize(ma.get_soc(1));
        }
      });
  state.counters["overhead_ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
  redisFree(vol);
  redisFree(per);
}
BENCHMARK(BM_MeasurerGetter)->DenseRange(0, 3)->UseRealTime();

}  // namespace

// The station query reads the static file at its fixed place: a private /home holds it.
int main(int argc, char** argv) {
  dcf::morlan::ocpp::testing::enter_private_home();
  return dcf::bench::run_benchmarks(argc, argv);
}
