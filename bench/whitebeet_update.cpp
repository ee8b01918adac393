// The module firmware upload against the module model of the device simulator (running in this
// process): a 1 MiB image through FirmwareUpdater, against the bare acknowledged exchanges of the
// same packets through the driver. The difference is what the updater adds: file reads, packet
// building, progress, the clock, mode and ready exchanges.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/floor.hpp"
#include "bench/module_link_seams.hpp"
#include "platform/clock.hpp"
#include "sim/comm_module/module_files.hpp"
#include "sim/comm_module/station_services.hpp"
#include "sim/devices/simulator.hpp"
#include "src/evse/framing/spiadapter.hpp"
#include "src/evse/whitebeet/constants.hpp"
#include "src/evse/whitebeet/updater/firmware_updater.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

using namespace dcf::evse;

constexpr std::size_t IMAGE_SIZE = 1024 * 1024;

// The simulator with the station's module model, the program's seams pointed at it, and a
// driver on it with its link started.
struct Station {
  Station() : flags(dcf::testing::RedisPair::get().volatile_socket()) {
    std::vector<std::unique_ptr<dcf::sim::DeviceModel>> models;
    models.push_back(std::make_unique<dcf::sim::StationModuleModel>());
    simulator = std::make_unique<dcf::sim::DeviceSimulator>(dir.path().string(), std::move(models));
    simulator->start();
    sim_dir = std::make_unique<dcf::testing::ScopedSimDir>(dir.path().string());
    driver = std::make_unique<whitebeet::Whitebeet>(flags, dcf::bench::driver_seams());
    driver->framing.initialize_framing();
    image_path =
        dcf::sim::write_firmware_file(dir.path().string(), whitebeet::FW_VERSION, IMAGE_SIZE);
  }
  ~Station() {
    driver->stop();
    sim_dir.reset();
    simulator->stop();
  }

  dcf::testing::TempDir dir;
  std::unique_ptr<dcf::sim::DeviceSimulator> simulator;
  std::unique_ptr<dcf::testing::ScopedSimDir> sim_dir;
  whitebeet::WhitebeetFlags flags;
  std::unique_ptr<whitebeet::Whitebeet> driver;
  std::string image_path;
};

void BM_FirmwareUpload1MiB(benchmark::State& state) {
  Station station;
  dcf::toolbox::Event stop;
  for (auto _ : state) {
    whitebeet::FirmwareUpdater updater(*station.driver, stop,
                                       {.firmware_dir = station.dir.path().string()});
    updater.firmware_update();
    if (!updater.status().completed) {
      state.SkipWithError("upload did not complete");
    }
  }
}
BENCHMARK(BM_FirmwareUpload1MiB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same packets, built beforehand, each sent with the driver's acknowledged exchange.
void BM_BareAcknowledgedExchanges1MiB(benchmark::State& state) {
  Station station;
  const std::string image = dcf::testing::read_file(station.image_path);
  constexpr std::size_t CHUNK = whitebeet::FirmwareUpdater::frame_payload_size;
  std::vector<framing::Bytes> packets;
  for (std::size_t at = 0, seq = 0; at < image.size(); at += CHUNK, ++seq) {
    framing::Bytes packet{static_cast<std::uint8_t>(seq >> 24),
                          static_cast<std::uint8_t>(seq >> 16), static_cast<std::uint8_t>(seq >> 8),
                          static_cast<std::uint8_t>(seq)};
    const std::string chunk = image.substr(at, CHUNK);
    packet.insert(packet.end(), chunk.begin(), chunk.end());
    packets.push_back(std::move(packet));
  }
  for (auto _ : state) {
    state.PauseTiming();
    station.driver->fw_set_mode(2);
    state.ResumeTiming();
    for (const framing::Bytes& packet : packets) {
      station.driver->_sendReceiveAck(whitebeet::Whitebeet::fw_mod_id,
                                      whitebeet::Whitebeet::fw_send_data_frame, packet);
    }
  }
}
BENCHMARK(BM_BareAcknowledgedExchanges1MiB)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

DCF_BENCH_FLOOR(BM_FirmwareUpload1MiB, BM_BareAcknowledgedExchanges1MiB);

}  // namespace
