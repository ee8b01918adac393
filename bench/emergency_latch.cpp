// From the simulated power-stage board raising its emergency-button alarm to the emergency
// thread's latch, on the real link and the real clock, in units of the thread's 0.2 s step.
// Each raise falls at another point of the step's cycle; the figures are the mean and the worst
// over the iterations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "config/handler.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/threads/emergency_stop_thread.hpp"
#include "src/stm32/stm32.hpp"
#include "tests/fixtures/device_fakes.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/evse/charging_store.hpp"
#include "toolbox/event.hpp"
#include "toolbox/shared_arena.hpp"
#include "toolbox/spi_lock_manager.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double STEP_SECONDS = 0.2;

void BM_AlarmToLatch(benchmark::State& state) {
  dcf::evse::testing::fresh_charging_store();
  dcf::toolbox::SharedArena::instance();
  dcf::toolbox::SpiLockManager::initialize(2);
  dcf::testing::DeviceSimulator sim({"stm32"});
  dcf::testing::ScopedSimDir sim_dir(sim.dir());
  auto board = [&](const char* alarms) {
    sim.control({"model", "stm32", "set", "alarms", alarms});
  };
  auto button = [] {
    return dcf::config::ConfigHandler::instance().get_dynamic_pty("BASIC", "emergency_button", 0);
  };

  dcf::evse::whitebeet::WhitebeetFlags flags(dcf::testing::RedisPair::get().volatile_socket());
  dcf::testing::DeviceCalls calls;
  dcf::testing::FakeCommModule module(flags, calls);
  dcf::morlan::stm32::SpiStm32 link;
  dcf::evse::Charge charge(0);
  dcf::evse::PowerOutput output(link, charge);
  dcf::toolbox::Event stop;
  dcf::evse::threads::EmergencyStopThread thread(0, module, charge, link, output, stop);
  thread.start();

  double total = 0;
  double worst = 0;
  int round = 0;
  for (auto _ : state) {
    // Another point of the cycle for each raise.
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * (round++ % 7)));
    const auto raised = Clock::now();
    board("0000000000000020");
    while (!thread.detected_emergency()) {
      std::this_thread::sleep_for(1ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - raised).count();
    state.SetIterationTime(seconds);
    total += seconds;
    worst = std::max(worst, seconds);

    // The step that latched mirrors the pressed button after its checks and the latch's own
    // steps (0 A, the session's flag); only then is the next raise a new emergency.
    while (button() != 1) {
      std::this_thread::sleep_for(1ms);
    }
    board("0000000000000000");
    while (button() != 0) {
      std::this_thread::sleep_for(1ms);
    }
    thread.reset();
    flags.reset();
  }
  stop.set();
  thread.join();
  const double n = static_cast<double>(state.iterations());
  state.counters["mean_steps"] = total / n / STEP_SECONDS;
  state.counters["worst_steps"] = worst / STEP_SECONDS;
}
BENCHMARK(BM_AlarmToLatch)->UseManualTime()->Iterations(21)->Unit(benchmark::kMillisecond);

}  // namespace
