// The set-up page's value maps of the "home" and "live" tabs through the command API, against a
// bare GetConfigCommand round trip; listener and caller in this process, on the Redis pair, with
// the station's store and services. The modem layer is stopped, so the IMEI read ends at once
// instead of waiting for a modem that this machine lacks.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "api/chargebox.hpp"
#include "api/command_registry.hpp"
#include "bench/floor.hpp"
#include "network/mobile/layer_stop.hpp"
#include "src/api/command_registry.hpp"
#include "src/evse/meter/software_meter.hpp"
#include "tests/api/api_fixture.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace {

using dcf::api::ChargeboxApi;

// The station's services and one command API serving the station's commands, built once.
ChargeboxApi& station_api() {
  static ChargeboxApi* api = [] {
    static dcf::testing::FakeTools tools;
    tools.add("df",
              dcf::testing::FakeTools::Answer{.out = "Filesystem Size Used Avail Use% Mounted on\n"
                                                     "/dev/root 29G 5.1G 23G 19% /\n"});
    dcf::api::testing::fresh_station_store();
    dcf::api::testing::build_setup_tab_services();
    dcf::network::mobile::LayerStop::request();
    dcf::evse::SoftwareMeter(0).update_measures(30.0, 230.0);

    auto* made = new ChargeboxApi;
    made->initialize(std::make_unique<dcf::redis_utils::RedisInterface>(
        dcf::testing::RedisPair::get().volatile_socket()));
    dcf::morlan::api::register_project_api_commands(*made);
    dcf::api::register_shared_api_commands(*made);
    dcf::testing::wait_until([] {
      return dcf::testing::RedisPair::get()
                 .volatile_server()
                 .command({"PUBSUB", "NUMSUB", "evse_command_req"})
                 .find(":1\r\n") != std::string::npos;
    });
    return made;
  }();
  return *api;
}

void BM_GetConfigCommandRoundTrip(benchmark::State& state) {
  ChargeboxApi& api = station_api();
  for (auto _ : state) {
    benchmark::DoNotOptimize(api.call(dcf::api::GetConfigCommand("NETWORK", "user_id")));
  }
}
BENCHMARK(BM_GetConfigCommandRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SetupDataHome(benchmark::State& state) {
  ChargeboxApi& api = station_api();
  for (auto _ : state) {
    benchmark::DoNotOptimize(api.call(dcf::morlan::api::GetSetupDataCommand("home")));
  }
}
BENCHMARK(BM_SetupDataHome)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SetupDataLive(benchmark::State& state) {
  ChargeboxApi& api = station_api();
  for (auto _ : state) {
    benchmark::DoNotOptimize(api.call(dcf::morlan::api::GetSetupDataCommand("live", 0)));
  }
}
BENCHMARK(BM_SetupDataLive)->UseRealTime()->Unit(benchmark::kMicrosecond);

DCF_BENCH_FLOOR(BM_SetupDataHome, BM_GetConfigCommandRoundTrip);
DCF_BENCH_FLOOR(BM_SetupDataLive, BM_GetConfigCommandRoundTrip);

}  // namespace
