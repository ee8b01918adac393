// The charger adapter's state query against a bare command exchange with the same charging
// process, and how long a pass stalls the OCPP loop while the charging processes are silent.
#include <benchmark/benchmark.h>

#include "src/evse/api/evse_api.hpp"
#include "src/ocpp/morlan_adapter.hpp"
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

}  // namespace

// The station query reads the static file at its fixed place: a private /home holds it.
int main(int argc, char** argv) {
  dcf::morlan::ocpp::testing::enter_private_home();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
