// The set-up page's value maps of the "home" and "live" tabs through the command API, against a
// bare GetConfigCommand round trip; listener and caller in this process, on the Redis pair, with
// the station's store and services. The modem layer is stopped, so the IMEI read ends at once
// instead of waiting for a modem that this machine lacks.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "api/chargebox.hpp"
#include "api/command_registry.hpp"
#include "cloudiot/backlog.hpp"
#include "cloudiot/handler.hpp"
#include "cloudiot/one_shot_handler.hpp"
#include "network/mobile/layer_stop.hpp"
#include "network/network.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "rfid/handler.hpp"
#include "src/api/command_registry.hpp"
#include "src/evse/meter/software_meter.hpp"
#include "src/evse/store_sockets.hpp"
#include "system/system.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/rfid/service_fixture.hpp"
#include "tests/src/config/station_store.hpp"
#include "toolbox/versionmanager/version_manager.hpp"

namespace {

using dcf::api::ChargeboxApi;

// The station's services and one command API serving the station's commands, built once.
ChargeboxApi& station_api() {
  static ChargeboxApi* api = [] {
    static dcf::testing::FakeTools tools;
    tools.add("df",
              dcf::testing::FakeTools::Answer{.out = "Filesystem Size Used Avail Use% Mounted on\n"
                                                     "/dev/root 29G 5.1G 23G 19% /\n"});
    static dcf::testing::TempDir dir;
    (void)dcf::rfid::testing::ServiceWorld::get();
    const auto& pair = dcf::testing::RedisPair::get();
    pair.flush_all();
    dcf::morlan::config::testing::station_store().initialize();
    dcf::rfid::RfidHandler::initialize(dcf::rfid::testing::factory_spi(),
                                       dcf::rfid::testing::factory_gpio());
    (void)dcf::rfid::RfidHandler::instance();
    dcf::network::mobile::LayerStop::request();
    (void)dcf::network::Network::instance();
    dcf::evse::configure_store_sockets(
        dcf::config::StoreSockets{pair.volatile_socket(), pair.persistent_socket()});
    dcf::ocpp16::OCPPConfigHandler::configure(pair.persistent_socket());
    dcf::cloudiot::Backlog::configure(pair.persistent_socket());
    dcf::cloudiot::OneShotHandler::configure(pair.volatile_socket());
    dcf::cloudiot::CloudIoTHandler::configure(pair.volatile_socket());
    std::ofstream(dir.path() / "version") << "2.4.1\n";
    dcf::toolbox::VersionManager::set_version_file_path((dir.path() / "version").string());
    dcf::toolbox::VersionManager::instance().initialize();
    (void)dcf::system::System::instance();
    (void)dcf::cloudiot::CloudIoTHandler::instance();
    (void)dcf::ocpp16::OCPPConfigHandler::instance();
    dcf::evse::SoftwareMeter(0).update_measures(30.0, 230.0);

    auto* made = new ChargeboxApi;
    made->initialize(std::make_unique<dcf::redis_utils::RedisInterface>(pair.volatile_socket()));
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

}  // namespace
