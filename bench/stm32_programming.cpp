// One whole programming run of the firmware image against the board model's bootloader, with the
// specified 3 ms pauses of every frame exchange (the other delays at their shortest). Reports the
// run's wall time relative to the sum of those pauses; over its floor, the same reset pause and
// frame pauses slept in a bare thread at the same time (so that load on the machine stretches
// the pauses of both alike); and over the same frames and answers with the same pauses after the
// same reset, written bare to a second board model of the same kind at the same time (as cheap
// as the programmer's run within the machine's noise, so no floor).
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "sim/devices/simulator.hpp"
#include "sim/stm32/board_model.hpp"
#include "src/stm32/stm32.hpp"
#include "src/stm32/stmhex.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/src/stm32/station.hpp"

namespace {

using namespace dcf::morlan::stm32;

// The programming run's transfers alone: the board reset into its bootloader (the reset line
// held low for 200 ms), then each frame but the last written and its answer read, and each
// frame as its validation (';' first), with the pause after every write and every read. The
// number of answers that were not the frame.
int bare_programming(dcf::platform::SpiDevice& spi, dcf::platform::GpioLine& reset,
                     const std::vector<dcf::stm32::DataFrame>& frames) {
  const auto pause =
      std::chrono::duration<double>(dcf::stm32::Stm32Programmer::UPDATE_DATA_FRAME_DELAY);
  std::vector<std::uint8_t> reply;
  int wrong = 0;
  const auto exchange = [&](const dcf::stm32::DataFrame& frame) {
    spi.write(frame);
    std::this_thread::sleep_for(pause);
    reply.resize(frame.size());
    spi.read(std::span<std::uint8_t>(reply));
    std::this_thread::sleep_for(pause);
    wrong += reply == frame ? 0 : 1;
  };
  reset.write(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  reset.write(true);
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    exchange(frames[i]);
  }
  for (dcf::stm32::DataFrame validation : frames) {
    validation[0] = ';';
    exchange(validation);
  }
  return wrong;
}

struct BareResult {
  double wall_s = 0;
  int wrong = -1;
};

// The board's lines and device as the station's static records give them.
struct BoardWiring {
  int bus = 0;
  int device = 0;
  std::uint32_t speed = 0;
  std::uint8_t mode = 0;
  int cs = 0;
  int reset = 0;
};

BoardWiring board_wiring() {
  auto& store = dcf::config::ConfigHandler::instance();
  const auto spi = store.get_static_config("INTERNAL", "stm32_spi");
  const auto gpio = store.get_static_config("INTERNAL", "stm32_gpio");
  return {spi.at("bus").get<int>(),
          spi.at("device").get<int>(),
          spi.at("speed").get<std::uint32_t>(),
          spi.at("mode").get<std::uint8_t>(),
          gpio.at("cs").get<int>(),
          gpio.at("reset").get<int>()};
}

// The bare run in a child process of its own (the device seam keeps one simulator connection a
// process) on the board of the simulator in `dir`, started when go() is called.
class BareRun {
 public:
  BareRun(const std::string& dir, const BoardWiring& wiring,
          const std::vector<dcf::stm32::DataFrame>& frames) {
    if (::pipe(_go) != 0 || ::pipe(_result) != 0) {
      std::abort();
    }
    _pid = ::fork();
    if (_pid == 0) {
      ::setenv("DCF_SIM_DIR", dir.c_str(), 1);
      const auto cs = dcf::platform::request_output(wiring.cs, true);
      const auto reset = dcf::platform::request_output(wiring.reset, true);
      const auto spi = dcf::platform::open_spi_device(wiring.bus, wiring.device);
      spi->set_max_speed_hz(wiring.speed);
      spi->set_mode(wiring.mode);
      char b;
      if (::read(_go[0], &b, 1) != 1) {
        ::_exit(1);
      }
      BareResult result;
      const auto start = std::chrono::steady_clock::now();
      result.wrong = bare_programming(*spi, *reset, frames);
      result.wall_s =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      (void)!::write(_result[1], &result, sizeof result);
      ::_exit(0);
    }
  }
  ~BareRun() {
    ::close(_go[1]);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    for (int fd : {_go[0], _result[0], _result[1]}) {
      ::close(fd);
    }
  }
  BareRun(const BareRun&) = delete;
  BareRun& operator=(const BareRun&) = delete;

  void go() const {
    const char b = 'g';
    (void)!::write(_go[1], &b, 1);
  }
  BareResult result() const {
    BareResult result;
    if (::read(_result[0], &result, sizeof result) != sizeof result) {
      result.wrong = -1;
    }
    return result;
  }

 private:
  int _go[2];
  int _result[2];
  pid_t _pid = -1;
};

void BM_WholeProgrammingRun(benchmark::State& state) {
  testing::prepare_station();
  const auto board = [](const dcf::testing::TempDir& dir) {
    std::vector<std::unique_ptr<dcf::sim::DeviceModel>> models;
    models.push_back(std::make_unique<dcf::sim::Stm32BoardModel>(dcf::sim::ModelOptions{
        {"version", "1.4"}, {"erase_ms", "0"}, {"boot_ms", "0"}, {"window_ms", "2000"}}));
    auto sim = std::make_unique<dcf::sim::DeviceSimulator>(dir.path().string(), std::move(models));
    sim->start();
    return sim;
  };
  const auto frames = dcf::stm32::build_data_frame_list(STM_HEX);
  const BoardWiring wiring = board_wiring();
  dcf::testing::TempDir bare_dir("dcf-bench-programming-bare");
  const auto bare_sim = board(bare_dir);
  dcf::testing::TempDir dir("dcf-bench-programming");
  const auto sim_ptr = board(dir);
  dcf::sim::DeviceSimulator& sim = *sim_ptr;
  ::setenv("DCF_SIM_DIR", dir.path().c_str(), 1);
  SpiStm32 link;
  dcf::log::LogHandler::instance().get_logger("SpiStm32").set_level(dcf::log::WARNING);
  const double pauses = 2 * static_cast<double>(2 * frames.size() - 1) *
                        dcf::stm32::Stm32Programmer::UPDATE_DATA_FRAME_DELAY;
  double wall = 0;
  double bare_wall = 0;
  double pauses_wall = 0;
  for (auto _ : state) {
    bare_sim->control({"model", "stm32", "set", "version", "1.4"});
    dcf::stm32::Stm32Programmer programmer({.logger = dcf::log::get_logger("SpiStm32"),
                                            .bus_lock = dcf::toolbox::SpiLockManager::get_lock(0),
                                            .stm_spi = *link.spi,
                                            .stm_hex_version = "1.5",
                                            .stm_hex = STM_HEX,
                                            .get_version_func = [&] { return link.get_version(); },
                                            .reset_stm_func = [&] { link.hardware_reset(); },
                                            .sleep_delete_flash = 0,
                                            .bootloader_wakeup_delay = 0,
                                            .boot_delay = 0.05});
    sim.control({"model", "stm32", "set", "version", "1.4"});
    BareRun bare(bare_dir.path().string(), wiring, frames);
    bare.go();
    std::thread paused([&] {
      const auto begin = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the reset
      for (std::size_t i = 0; i < 2 * (2 * frames.size() - 1); ++i) {
        std::this_thread::sleep_for(
            std::chrono::duration<double>(dcf::stm32::Stm32Programmer::UPDATE_DATA_FRAME_DELAY));
      }
      pauses_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    });
    const auto start = std::chrono::steady_clock::now();
    programmer.program_firmware();
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    paused.join();
    const BareResult floor = bare.result();
    bare_wall = floor.wall_s;
    if (floor.wrong != 0) {
      state.SkipWithError("the board did not answer the bare run's frames as the programmer's");
    }
  }
  state.counters["pauses_s"] = pauses;
  state.counters["wall_s"] = wall;
  state.counters["wall_over_pauses"] = wall / pauses;
  state.counters["bare_transfers_wall_s"] = bare_wall;
  state.counters["over_bare_transfers"] = wall / bare_wall;
  state.counters["floor_wall_s"] = pauses_wall;
  state.counters["floor_ratio"] = wall / pauses_wall;
}
BENCHMARK(BM_WholeProgrammingRun)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
