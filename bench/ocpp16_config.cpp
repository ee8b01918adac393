// The OCPP key store against the bare commands it stands on, on the persistent server: one decoded
// read against a bare HGET, a change of a range key (validation, write, callbacks) against a bare
// HGET plus HSET of the same key and value, and GetConfiguration of every key against one bare
// HGETALL. Bare: the commands' bytes written on a socket of their own and their answers' bytes
// read back (bench/raw_redis.hpp). The counter overhead_ratio is ours over bare.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/paired.hpp"
#include "bench/raw_redis.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "tests/fixtures/recording_adapters.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace {

using dcf::bench::RawRedis;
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
  RawRedis bare(socket());
  const RawRedis::Command read =
      bare.command({"HGET", OCPPConfigHandler::OCPP_KEYS, "ConnectionTimeOut"});
  report(state,
         dcf::bench::paired_loop(
             state, [&] { bare.exchange(read); },
             [&] { benchmark::DoNotOptimize(store.get_ocpp_configuration("ConnectionTimeOut")); }));
}
BENCHMARK(BM_Paired_GetOcppConfiguration);

void BM_Paired_ChangeRangeKey(benchmark::State& state) {
  OCPPConfigHandler& store = started_store();
  RawRedis bare(socket());
  const RawRedis::Command read =
      bare.command({"HGET", OCPPConfigHandler::OCPP_KEYS, "HeartbeatInterval"});
  const RawRedis::Command write =
      bare.command({"HSET", OCPPConfigHandler::OCPP_KEYS, "HeartbeatInterval", "120"});
  report(state,
         dcf::bench::paired_loop(
             state,
             [&] {
               bare.exchange(read);
               bare.exchange(write);
             },
             [&] {
               benchmark::DoNotOptimize(store.change_configuration("HeartbeatInterval", "120"));
             }));
}
BENCHMARK(BM_Paired_ChangeRangeKey);

void BM_Paired_GetConfigurationOfEveryKey(benchmark::State& state) {
  OCPPConfigHandler& store = started_store();
  RawRedis bare(socket());
  const RawRedis::Command read_all = bare.command({"HGETALL", OCPPConfigHandler::OCPP_KEYS});
  report(state, dcf::bench::paired_loop(
                    state, [&] { bare.exchange(read_all); },
                    [&] { benchmark::DoNotOptimize(store.get_configuration_keys()); }));
}
BENCHMARK(BM_Paired_GetConfigurationOfEveryKey);

}  // namespace
