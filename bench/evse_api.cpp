// One get_state of the command client, answered by a charging process object's command listener
// on the same server, against the bare exchange it is made of: a requester context subscribes to
// a fresh answer channel, publishes the request and reads the answer that a responder thread (two
// contexts of its own) publishes, then unsubscribes. Both run alternately in one loop; the
// counter ratio is the client's time over the bare time.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <string>
#include <thread>

#include "bench/bare_redis.hpp"
#include "bench/paired.hpp"
#include "src/authorization/authorization.hpp"
#include "src/evse/api/evse_api.hpp"
#include "tests/fixtures/device_fakes.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/evse/api/evse_process.hpp"
#include "tests/src/evse/api/scripted_process.hpp"
#include "tests/src/evse/charging_store.hpp"

namespace {

using dcf::testing::RedisPair;

void BM_Paired_GetState(benchmark::State& state) {
  const auto& pair = RedisPair::get();
  dcf::authorization::Authorization::configure(pair.volatile_socket(), pair.persistent_socket());
  dcf::evse::testing::fresh_charging_store();

  dcf::testing::DeviceCalls calls;
  dcf::testing::FakePowerStage power_stage(calls);
  dcf::evse::Evse evse(power_stage, 0,
                       {pair.volatile_socket(), [&calls](dcf::evse::whitebeet::WhitebeetFlags& f) {
                          return std::unique_ptr<dcf::evse::comm_module::CommModule>(
                              new dcf::testing::FakeCommModule(f, calls));
                        }});
  dcf::evse::EvseCommandAccess::set_state(evse, "TIdle");
  auto listener = dcf::evse::EvseCommandAccess::command_listener(evse);
  listener.start();
  dcf::evse::api::testing::wait_for_subscribers("evse_command_req-0", 1);
  const dcf::evse::api::EvseApi api;

  const dcf::bench::BareResponder responder("\"TIdle\"");
  redisContext* sub = dcf::bench::bare_connect();
  redisContext* pub = dcf::bench::bare_connect();
  long n = 0;
  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state,
      [&] {
        const std::string channel = "bench_res:" + std::to_string(++n);
        dcf::bench::bare_round_trip(sub, pub, channel);
      },
      [&] { benchmark::DoNotOptimize(api.get_state(0)); });
  redisFree(sub);
  redisFree(pub);
  listener.stop();
  listener.join();
  state.counters["ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
}
BENCHMARK(BM_Paired_GetState)->MinTime(2.0)->UseRealTime();

}  // namespace
