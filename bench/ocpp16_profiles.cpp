// The charging profile store against the bare commands it stands on, over the same socket of the
// persistent server, with 2 connectors holding 20 profiles each: get_profiles of both connectors
// and one sweep (which keeps every profile) against bare HGETALLs plus one JSON parse per value.
// The counter overhead_ratio is ours over bare.
#include <benchmark/benchmark.h>

#include <hiredis/hiredis.h>

#include <string>

#include "bench/paired.hpp"
#include "ocpp16/handlers/smart_charging_profiles_handler.hpp"
#include "ocpp16/handlers/transactions_cache_handler.hpp"
#include "tests/fixtures/recording_adapters.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/json.hpp"

namespace {

using namespace dcf::ocpp16;
using dcf::testing::RedisPair;
using dcf::toolbox::Json;

constexpr int CONNECTORS = 2;
constexpr int PROFILES = 20;

const std::string& socket() {
  return RedisPair::get().persistent_socket();
}

// TxDefaultProfiles of three periods, valid until 2100, stack levels 0 to PROFILES - 1.
void fill_store(SmartChargingProfilesHandler& store) {
  RedisPair::get().flush_all();
  for (int conn = 1; conn <= CONNECTORS; ++conn) {
    for (int id = 0; id < PROFILES; ++id) {
      Json map = dcf::toolbox::parse_json(R"({"charging_profile_purpose": "TxDefaultProfile",
          "charging_profile_kind": "Absolute", "valid_to": "2100-01-01T00:00:00Z",
          "charging_schedule": {"charging_rate_unit": "A", "start_schedule": "2024-01-01T00:00:00Z",
            "charging_schedule_period": [{"start_period": 0, "limit": 16},
              {"start_period": 3600, "limit": 10.5, "number_phases": 3},
              {"start_period": 7200, "limit": 32}]}})");
      map["charging_profile_id"] = id;
      map["stack_level"] = id;
      store._add_charging_profile(conn,
                                  SmartChargingProfilesHandler::deserialize_charging_profile(map));
    }
  }
}

// HGETALL of each connector's hash and one JSON parse per value.
void bare_read(redisContext* bare) {
  for (int conn = 0; conn <= CONNECTORS; ++conn) {
    const std::string key = SmartChargingProfilesHandler::_profile_key(conn);
    auto* reply = static_cast<redisReply*>(redisCommand(bare, "HGETALL %s", key.c_str()));
    for (size_t i = 1; i < reply->elements; i += 2) {
      benchmark::DoNotOptimize(dcf::toolbox::parse_json(
          std::string_view(reply->element[i]->str, reply->element[i]->len)));
    }
    freeReplyObject(reply);
  }
}

void report(benchmark::State& state, const dcf::bench::PairedTimes& times) {
  state.counters["overhead_ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
}

void BM_Paired_GetProfiles(benchmark::State& state) {
  dcf::testing::RecordingMeasurer ma;
  TransactionsCacheHandler cache(socket(), ma);
  SmartChargingProfilesHandler store(cache, CONNECTORS, socket());
  fill_store(store);
  redisContext* bare = redisConnectUnix(socket().c_str());
  report(state, dcf::bench::paired_loop(
                    state, [&] { bare_read(bare); },
                    [&] {
                      for (int conn = 0; conn <= CONNECTORS; ++conn) {
                        benchmark::DoNotOptimize(store.get_profiles(conn));
                      }
                    }));
  redisFree(bare);
}
BENCHMARK(BM_Paired_GetProfiles);

// The sweep also asks the transactions cache once per connector.
void BM_Paired_Sweep(benchmark::State& state) {
  dcf::testing::RecordingMeasurer ma;
  TransactionsCacheHandler cache(socket(), ma);
  SmartChargingProfilesHandler store(cache, CONNECTORS, socket());
  fill_store(store);
  redisContext* bare = redisConnectUnix(socket().c_str());
  report(state, dcf::bench::paired_loop(
                    state, [&] { bare_read(bare); }, [&] { store.delete_obsolete_profiles(); }));
  redisFree(bare);
}
BENCHMARK(BM_Paired_Sweep);

}  // namespace
