// The OCPP key store against the bare commands it stands on, over the same socket of the
// persistent server: one decoded read against a bare HGET, a change of a range key (validation,
// write, callbacks) against a bare HGET plus HSET, and GetConfiguration of every key against one
// bare HGETALL. The counter overhead_ratio is ours over bare.
#include <benchmark/benchmark.h>

#include <hiredis/hiredis.h>

#include <string>

#include "bench/bare_redis.hpp"
#include "bench/paired.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "tests/fixtures/recording_adapters.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace {

using dcf::bench::bare_command;
using dcf::ocpp16::OCPPConfigHandler;
using dcf::testing::RedisPair;

const std::string& socket() {
  return RedisPair::get().persistent_socket();
}

// The started store on an emptied server.
OCPPConfigHandler& started_store() {
  static dcf::testing::RecordingMeasurer ma;
  RedisPair::get().flush_all();
  OCPPConfigHandler::configure(socket());
  OCPPConfigHandler& store = OCPPConfigHandler::instance();
  store.configure(ma);
  return store;
}

void report(benchmark::State& state, const dcf::bench::PairedTimes& times) {
  state.counters["overhead_ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
}

void BM_Paired_GetOcppConfiguration(benchmark::State& state) {
  OCPPConfigHandler& store = started_store();
  redisContext* bare = redisConnectUnix(socket().c_str());
  report(state,
         dcf::bench::paired_loop(
             state,
             [&] {
               bare_command(bare, {"HGET", OCPPConfigHandler::OCPP_KEYS, "ConnectionTimeOut"});
             },
             [&] { benchmark::DoNotOptimize(store.get_ocpp_configuration("ConnectionTimeOut")); }));
  redisFree(bare);
}
BENCHMARK(BM_Paired_GetOcppConfiguration);

void BM_Paired_ChangeRangeKey(benchmark::State& state) {
  OCPPConfigHandler& store = started_store();
  redisContext* bare = redisConnectUnix(socket().c_str());
  report(state,
         dcf::bench::paired_loop(
             state,
             [&] {
               bare_command(bare, {"HGET", OCPPConfigHandler::OCPP_KEYS, "bench"});
               bare_command(bare, {"HSET", OCPPConfigHandler::OCPP_KEYS, "bench", "120"});
             },
             [&] {
               benchmark::DoNotOptimize(store.change_configuration("HeartbeatInterval", "120"));
             }));
  redisFree(bare);
}
BENCHMARK(BM_Paired_ChangeRangeKey);

void BM_Paired_GetConfigurationOfEveryKey(benchmark::State& state) {
  OCPPConfigHandler& store = started_store();
  redisContext* bare = redisConnectUnix(socket().c_str());
  report(state, dcf::bench::paired_loop(
                    state,
                    [&] {
                      bare_command(bare, {"HGETALL", OCPPConfigHandler::OCPP_KEYS});
                    },
                    [&] { benchmark::DoNotOptimize(store.get_configuration_keys()); }));
  redisFree(bare);
}
BENCHMARK(BM_Paired_GetConfigurationOfEveryKey);

}  // namespace
