// The mobile facade's set-up against the modem model answering at once (on the manual clock, so
// that its pauses cost nothing), against the same command lines sent bare in sequence on the
// same port, each read to its final line.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/floor.hpp"
#include "network/mobile/at_command.hpp"
#include "network/mobile/mobileutils.hpp"
#include "platform/clock.hpp"
#include "platform/serial/serial_port.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/network_mobile/setup_wire.hpp"
#include "tests/src/config/station_store.hpp"

namespace {

using dcf::network::mobile::MobileUtils;

struct World {
  World() {
    ::setenv("environment", "emulator", 1);
    ::setenv("DCF_SIM_DIR", sim.dir().c_str(), 1);
    dcf::morlan::config::testing::station_store();
    dcf::testing::RedisPair::get().flush_all();
    dcf::morlan::config::testing::station_store().initialize();
    for (const char* knob :
         {"min_press_s", "off_press_s", "boot_s", "shutdown_s", "ping_delay_s"}) {
      sim.control({"model", "modem", "set", knob, "0"});
    }
    sim.control({"model", "modem", "set", "imsi", "\"214031234567890\""});
    sim.control({"trace", "off"});
  }
  void fresh_contexts() const { sim.control({"model", "modem", "set", "contexts", "[]"}); }
  dcf::testing::DeviceSimulator sim{{"modem"}};
};

void BM_FacadeSetUp(benchmark::State& state) {
  World world;
  dcf::platform::ManualClock clock;
  dcf::platform::ScopedClock scoped(clock);
  MobileUtils::set_network_interface("4g");
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh facade each time, so that every set-up is a first one (no module reset).
    dcf::toolbox::Singleton<MobileUtils>::reset_instances();
    MobileUtils& facade = MobileUtils::instance();
    facade.boot_module();
    world.fresh_contexts();
    state.ResumeTiming();
    facade.setup();
  }
}
BENCHMARK(BM_FacadeSetUp)->Unit(benchmark::kMillisecond);

void BM_BareSetUpLines(benchmark::State& state) {
  World world;
  const std::string port = world.sim.control({"model", "modem", "port"});
  for (auto _ : state) {
    state.PauseTiming();
    world.fresh_contexts();
    state.ResumeTiming();
    for (const std::string& line : dcf::network::mobile::testing::FIRST_SETUP_WIRE) {
      dcf::platform::SerialPort serial(port);
      serial.discard_input();
      serial.write_all(line + "\r");
      std::string answer;
      std::size_t scanned = 0;
      for (bool done = false; !done;) {
        pollfd fd{serial.fd(), POLLIN, 0};
        ::poll(&fd, 1, 5000);
        serial.read_waiting(answer);
        for (std::size_t end; (end = answer.find_first_of("\r\n", scanned)) != std::string::npos;
             scanned = end + 1) {
          const std::string_view text(answer.data() + scanned, end - scanned);
          done = done || text == "OK" || text == "ERROR" || text.starts_with("+CPING: 3");
          if (line.starts_with("AT+CPING") && text == "OK") {
            done = false;  // the ping ends at its summary
          }
        }
      }
    }
  }
}
BENCHMARK(BM_BareSetUpLines)->Unit(benchmark::kMillisecond);

DCF_BENCH_FLOOR(BM_FacadeSetUp, BM_BareSetUpLines);

}  // namespace
