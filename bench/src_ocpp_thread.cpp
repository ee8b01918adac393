// One pass of this charger's smart-charging task against the limits query alone, with the
// station's limit and one connector's limit stored and the connectors' max_power already at the
// computed values (the steady state: one query, two mirror reads, no write). The counter
// overhead_ratio is the pass over the bare query.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <memory>

#include "bench/floor.hpp"
#include "bench/paired.hpp"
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
    const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
        state,
        [&] { benchmark::DoNotOptimize(gateway.get_smart_charging_limits(UnitOfMeasure::w)); },
        [&] { thread.apply_limits_once(); });
    state.counters["overhead_ratio"] = times.ratio();
    state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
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
