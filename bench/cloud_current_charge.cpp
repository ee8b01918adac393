// The cloud's "currentcharge" through the handler's execute (logs, a new command client, the
// answer built member by member) against the two reads it is made of, on a kept client. Both run
// alternately in one loop on a filled live charge record; the counter ratio is the command's time
// over the bare reads' time.
#include <benchmark/benchmark.h>

#include "bench/paired.hpp"
#include "config/handler.hpp"
#include "src/cloudiot/direct_methods/charge_status.hpp"
#include "src/evse/api/evse_api.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/store_sockets.hpp"
#include "tests/external_pty/world.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace {

using dcf::toolbox::Json;

void BM_Paired_CurrentCharge(benchmark::State& state) {
  auto& world = dcf::config::testing::World::get();
  const auto& pair = dcf::testing::RedisPair::get();
  dcf::evse::configure_store_sockets(
      dcf::config::StoreSockets{pair.volatile_socket(), pair.persistent_socket()});
  world.reset();
  world.volatile_ri.hset(dcf::evse::Charge::get_redis_key(0),
                         Json{{"start", "2023-11-14 22:13:20"},
                              {"energy", "12345"},
                              {"cp_state", "2"},
                              {"ev_remaining_time_to_full_soc", "1200"},
                              {"current_soc", "57"},
                              {"protocol", "ISO"}});
  dcf::morlan::cloudiot::CurrentChargeMethodHandler handler;
  const dcf::evse::api::EvseApi api;
  const Json payload = Json::object();
  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state,
      [&] {
        benchmark::DoNotOptimize(api.get_current_charge_data(0));
        benchmark::DoNotOptimize(api.get_measures(0, true, true));
      },
      [&] { benchmark::DoNotOptimize(handler.execute(payload, 0)); });
  state.counters["ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
}
BENCHMARK(BM_Paired_CurrentCharge)->MinTime(2.0)->UseRealTime();

}  // namespace
