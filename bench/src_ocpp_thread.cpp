// One pass of this charger's smart-charging task, with the station's limit and one connector's
// limit stored and the connectors' max_power already at the computed values (the steady state:
// one query, two mirror reads, no write), against its floor: the bytes of the query's store
// commands (each connector's transaction and twice its profiles) on a bare socket to the same
// server. Counters: overhead_ratio, the pass over that floor; query_ratio, the query alone over
// it; pass_over_query, what the pass adds to its query (a figure: the pass is its query and two
// comparisons, at that floor by nature).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/floor.hpp"
#include "bench/raw_redis.hpp"
#include "ocpp16/adapters/ocpp_adapter.hpp"
#include "ocpp16/charge_point.hpp"
#include "ocpp16/handlers/smart_charging_profiles_handler.hpp"
#include "ocpp16/ocpp16_profiles/smart_charging.hpp"
#include "src/authorization/authorization.hpp"
#include "src/ocpp/morlan_ocpp_thread.hpp"
#include "tests/external_pty/world.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/recording_adapters.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/ocpp/client/station_paths.hpp"

namespace {

using namespace dcf::ocpp16;
using dcf::toolbox::Json;

// A profile of one period in watts, from 2024 on.
ChargingProfile profile(int id, const char* purpose, double limit) {
  Json map = dcf::toolbox::parse_json(R"({"charging_profile_kind": "Absolute",
      "charging_schedule": {"charging_rate_unit": "W", "start_schedule": "2024-01-01T00:00:00Z",
        "charging_schedule_period": [{"start_period": 0, "limit": 0}]}})");
  map["charging_profile_id"] = id;
  map["stack_level"] = 0;
  map["charging_profile_purpose"] = purpose;
  map["charging_schedule"]["charging_schedule_period"][0]["limit"] = limit;
  return SmartChargingProfilesHandler::deserialize_charging_profile(map);
}

void BM_ApplyPassAgainstLimitsQuery(benchmark::State& state) {
  dcf::config::testing::World::get().reset();
  dcf::morlan::ocpp::testing::lay_out_station_paths();
  const auto& pair = dcf::testing::RedisPair::get();
  dcf::authorization::Authorization::configure(pair.volatile_socket(), pair.persistent_socket());
  boost::asio::io_context loop;
  dcf::testing::RecordingChargerAdapter ca{2};
  dcf::testing::RecordingMeasurer ma;
  auto cp = std::make_unique<ChargePoint>(loop.get_executor(), pair.persistent_socket(), ca, ma,
                                          ChargerData{"DC-60", "SN-1", "Faxon", "2.4.1", 2});
  cp->smart_charging->profiles()._add_charging_profile(0,
                                                       profile(1, "ChargePointMaxProfile", 11000));
  cp->smart_charging->profiles()._add_charging_profile(1, profile(2, "TxDefaultProfile", 7400));
  OCPPAdapter& gateway = OCPPAdapter::instance();
  gateway.configure_adapter(cp.get());
  {
    dcf::morlan::ocpp::OcppThreadMorlan thread;
    dcf::config::ConfigHandler& ch = dcf::config::ConfigHandler::instance();
    thread.apply_limits_once();
    // The mirrors follow the writes by their notices.
    dcf::testing::wait_until([&] {
      return ch.get_dynamic_pty("OCPP", "max_power", 0) == 7400.0 &&
             ch.get_dynamic_pty("OCPP", "max_power", 1) == 11000.0;
    });
    thread.apply_limits_once();
    dcf::bench::RawRedis raw(pair.persistent_socket());
    std::vector<dcf::bench::RawRedis::Command> floor;
    for (const char* conn_id : {"0", "1", "2"}) {
      floor.push_back(raw.command({"HGET", "OCPP:transactions", conn_id}));
      floor.push_back(
          raw.command({"HGETALL", std::string("OCPP:charging_profiles_connector_") + conn_id}));
    }
    for (const char* conn_id : {"0", "1", "2"}) {
      floor.push_back(
          raw.command({"HGETALL", std::string("OCPP:charging_profiles_connector_") + conn_id}));
    }
    // The three alternate in one loop, so that load on the machine weighs on each alike.
    using Clock = std::chrono::steady_clock;
    Clock::duration bare{};
    Clock::duration query{};
    Clock::duration pass{};
    for (auto _ : state) {
      const auto t0 = Clock::now();
      for (const dcf::bench::RawRedis::Command& command : floor) {
        raw.exchange(command);
      }
      const auto t1 = Clock::now();
      benchmark::DoNotOptimize(gateway.get_smart_charging_limits(UnitOfMeasure::w));
      const auto t2 = Clock::now();
      thread.apply_limits_once();
      const auto t3 = Clock::now();
      bare += t1 - t0;
      query += t2 - t1;
      pass += t3 - t2;
    }
    const auto over = [](Clock::duration a, Clock::duration b) {
      return static_cast<double>(a.count()) / static_cast<double>(b.count());
    };
    state.counters["overhead_ratio"] = over(pass, bare);
    state.counters["query_ratio"] = over(query, bare);
    state.counters["pass_over_query"] = over(pass, query);
    state.counters["bare_ns"] =
        static_cast<double>(std::chrono::nanoseconds(bare).count()) / state.iterations();
  }
  gateway.configure_adapter(nullptr);
}
BENCHMARK(BM_ApplyPassAgainstLimitsQuery)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  dcf::morlan::ocpp::testing::enter_station_paths();
  if (!dcf::morlan::ocpp::testing::station_paths()) {
    return 1;  // needs a private mount namespace (root)
  }
  return dcf::bench::run_benchmarks(argc, argv);
}
