// The charger adapter's state query against a bare command exchange with the same charging
// process, and how long a pass stalls the OCPP loop while the charging processes are silent. The
// measurer adapter's getters against the bytes of the same reads on bare sockets.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "bench/floor.hpp"
#include "bench/paired_medians.hpp"
#include "bench/raw_redis.hpp"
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

// The reads each getter makes, bare: each command's bytes written on a socket of its own and its
// answer's bytes read back. 0 voltage (one HGET), 1 power (two), 2 energy (the counted energy's
// HGET and the register's, persistent), 3 state of charge (HGETALL of the charge record).
struct BareReads {
  BareReads(const dcf::testing::RedisPair& pair, int64_t getter)
      : vol(pair.volatile_socket()), per(pair.persistent_socket()) {
    switch (getter) {
      case 0:
        commands.emplace_back(&vol, vol.command({"HGET", "meter-0", "voltage"}));
        break;
      case 1:
        commands.emplace_back(&vol, vol.command({"HGET", "meter-0", "voltage"}));
        commands.emplace_back(&vol, vol.command({"HGET", "meter-0", "amperage"}));
        break;
      case 2:
        commands.emplace_back(&vol, vol.command({"HGET", "meter-0", "energy"}));
        commands.emplace_back(&per, per.command({"HGET", "meter-0", "energy"}));
        break;
      default:
        commands.emplace_back(&vol, vol.command({"HGETALL", "charge-0:current"}));
    }
  }
  void operator()() {
    for (auto& [server, command] : commands) {
      server->exchange(command);
    }
  }
  dcf::bench::RawRedis vol;
  dcf::bench::RawRedis per;
  std::vector<std::pair<dcf::bench::RawRedis*, dcf::bench::RawRedis::Command>> commands;
};

// The getter and its bare reads alternately; overhead_ratio is the median getter over the median
// bare reads: one stall of a server or a preemption on a busy machine weighs more than what the
// two forms differ by.
void BM_MeasurerGetter(benchmark::State& state) {
  prepare();
  feed_connector();
  const int64_t getter = state.range(0);
  BareReads bare(dcf::testing::RedisPair::get(), getter);
  dcf::morlan::ocpp::MorlanMeasurerAdapter ma;
  const dcf::bench::PairedMedians times = dcf::bench::paired_medians(
      state, [&] { bare(); },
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
  state.counters["bare_ns"] = times.bare_ns;
  state.counters["median_ns"] = times.ours_ns;
  state.counters["overhead_ratio"] = times.ratio();
}
BENCHMARK(BM_MeasurerGetter)->DenseRange(0, 3)->UseRealTime();

}  // namespace

// The station query reads the static file at its fixed place: a private /home holds it.
int main(int argc, char** argv) {
  dcf::morlan::ocpp::testing::enter_private_home();
  return dcf::bench::run_benchmarks(argc, argv);
}
