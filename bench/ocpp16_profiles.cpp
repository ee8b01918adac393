// The charging profile store against the bare commands it stands on, over the same socket of the
// persistent server, with 2 connectors holding 20 profiles each: get_profiles of both connectors
// and one sweep (which keeps every profile) against bare HGETALLs plus one JSON parse per value.
// The limit computation: one get_smart_charging_limits over 2 connectors with 10 profiles each
// (one of them Daily, valid from a year back) against get_profiles of the same hashes alone, and a
// GetCompositeSchedule of 86400 s against one limits call.
// The counter overhead_ratio is ours over bare.
#include <benchmark/benchmark.h>

#include <hiredis/hiredis.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>

#include "bench/paired.hpp"
#include "ocpp16/charge_point.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "ocpp16/handlers/smart_charging_profiles_handler.hpp"
#include "ocpp16/handlers/transactions_cache_handler.hpp"
#include "system/reboot.hpp"
#include "tests/fixtures/recording_adapters.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/json.hpp"
#include "toolbox/singleton.hpp"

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

// The store filled as above, timed with `ours` against the bare reads.
void paired_with_store(benchmark::State& state,
                       const std::function<void(SmartChargingProfilesHandler&)>& ours) {
  dcf::testing::RecordingMeasurer ma;
  TransactionsCacheHandler cache(socket(), ma);
  SmartChargingProfilesHandler store(cache, CONNECTORS, socket());
  fill_store(store);
  redisContext* bare = redisConnectUnix(socket().c_str());
  report(state, dcf::bench::paired_loop(
                    state, [&] { bare_read(bare); }, [&] { ours(store); }));
  redisFree(bare);
}

void BM_Paired_GetProfiles(benchmark::State& state) {
  paired_with_store(state, [](SmartChargingProfilesHandler& store) {
    for (int conn = 0; conn <= CONNECTORS; ++conn) {
      benchmark::DoNotOptimize(store.get_profiles(conn));
    }
  });
}
BENCHMARK(BM_Paired_GetProfiles);

// The sweep also asks the transactions cache once per connector.
void BM_Paired_Sweep(benchmark::State& state) {
  paired_with_store(state,
                    [](SmartChargingProfilesHandler& store) { store.delete_obsolete_profiles(); });
}
BENCHMARK(BM_Paired_Sweep);

// A charge point of 2 connectors on the persistent server whose connectors hold 10 profiles each:
// stack levels 0 to 9, three periods, the last of connector 1 Daily with valid_from a year back.
class Station {
 public:
  Station() {
    RedisPair::get().flush_all();
    OCPPConfigHandler::configure(socket());
    dcf::system::Reboot::configure(RedisPair::get().volatile_socket(), "03:00:00", 0);
    dcf::toolbox::Singleton<OCPPConfigHandler>::reset_instances();
    cp = std::make_unique<ChargePoint>(loop.get_executor(), socket(), ca, ma,
                                       ChargerData{"DC-60", "SN-1", "Faxon", "2.4.1", CONNECTORS});
    const std::string now = utc_now_text();
    for (int conn = 1; conn <= CONNECTORS; ++conn) {
      for (int id = 0; id < 10; ++id) {
        Json map = dcf::toolbox::parse_json(R"({"charging_profile_purpose": "TxDefaultProfile",
            "charging_profile_kind": "Absolute", "charging_schedule": {"charging_rate_unit": "A",
              "charging_schedule_period": [{"start_period": 0, "limit": 16},
                {"start_period": 3600, "limit": 10.5, "number_phases": 3},
                {"start_period": 7200, "limit": 32}]}})");
        map["charging_profile_id"] = id;
        map["stack_level"] = id;
        map["charging_schedule"]["start_schedule"] = now;
        if (conn == 1 && id == 9) {
          map["charging_profile_kind"] = "Recurring";
          map["recurrency_kind"] = "Daily";
          map["valid_from"] = "2000-01-01T00:00:00Z";
          map["charging_schedule"]["start_schedule"] = "2000-01-01T00:00:00Z";
        }
        cp->smart_charging->profiles()._add_charging_profile(
            conn, SmartChargingProfilesHandler::deserialize_charging_profile(map));
      }
    }
  }

  boost::asio::io_context loop;
  dcf::testing::RecordingChargerAdapter ca{CONNECTORS};
  dcf::testing::RecordingMeasurer ma;
  std::unique_ptr<ChargePoint> cp;
};

void BM_Paired_Limits(benchmark::State& state) {
  Station station;
  SmartCharging& sc = *station.cp->smart_charging;
  report(state, dcf::bench::paired_loop(
                    state,
                    [&] {
                      for (int conn = 0; conn <= CONNECTORS; ++conn) {
                        benchmark::DoNotOptimize(sc.profiles().get_profiles(conn));
                      }
                    },
                    [&] {
                      benchmark::DoNotOptimize(
                          sc.get_smart_charging_limits(dcf::ocpp::v16::UnitOfMeasure::w));
                    }));
}
BENCHMARK(BM_Paired_Limits);

void BM_Paired_CompositeScheduleOfADay(benchmark::State& state) {
  Station station;
  SmartCharging& sc = *station.cp->smart_charging;
  const dcf::ocpp::v16::call::GetCompositeSchedulePayload request(1, 86400);
  report(state, dcf::bench::paired_loop(
                    state,
                    [&] {
                      benchmark::DoNotOptimize(
                          sc.get_smart_charging_limits(dcf::ocpp::v16::UnitOfMeasure::w));
                    },
                    [&] { benchmark::DoNotOptimize(sc.on_get_composite_schedule(request)); }));
}
BENCHMARK(BM_Paired_CompositeScheduleOfADay);

}  // namespace
