// From the simulated power-stage board raising its emergency-button alarm to the emergency
// thread's latch, on the real link and the real clock, in units of the thread's 0.2 s step.
// Each raise falls at another point of the step's cycle; the figures are the mean and the worst
// over the iterations.
// The floor of each raise is the board's first answer that carried the alarm (its stamp in the
// simulator's trace): what any watch that reads the board at this pace waits for at least, on
// the same raise, so that the point of the cycle and load on the machine weigh on both alike.
// Beside it, the bare form of the watch: a thread that reads the board's alarms over the same
// link at the same pace (a read, then a pause of one step) and only notes when it first sees the
// button's alarm, raised once each iteration at the same point of its own cycle: that the latch
// paces its reads as such a thread does (the two differ by less than load on the machine moves
// them, so it is a figure, not a ratio).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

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
constexpr auto STEP = std::chrono::milliseconds(200);

// The alarms the board is set to, and what its answer to a read of them carries (the reply's
// bytes 6 to 13 of 16) while they are set.
constexpr const char* PRESSED = "0000000000000020";
constexpr const char* CLEAR = "0000000000000000";

// The stamp (CLOCK_MONOTONIC seconds) of the board's first answer at or after `after` that
// carried the pressed button.
std::optional<double> first_pressed_answer(const dcf::testing::DeviceSimulator& sim, double after) {
  for (const std::string& line : sim.trace_lines()) {
    std::istringstream words(line);
    double stamp = 0;
    std::string device;
    std::string event;
    std::string bytes;
    if (words >> stamp >> device >> event >> bytes && event == "read" && stamp >= after &&
        bytes.size() == 32 && bytes.compare(12, 16, PRESSED) == 0) {
      return stamp;
    }
  }
  return std::nullopt;
}

// Polls `ready` until it holds, at `pace`.
template <class Ready>
void poll_until(Ready ready, std::chrono::microseconds pace) {
  while (!ready()) {
    std::this_thread::sleep_for(pace);
  }
}

bool button_alarm(const std::vector<dcf::morlan::stm32::ParsedAlarm>& alarms) {
  for (const auto& alarm : alarms) {
    const auto* own = std::get_if<dcf::morlan::stm32::Stm32Alarm>(&alarm.alarm());
    if (own != nullptr && *own == dcf::morlan::stm32::Stm32Alarm::EMERGENCY_BUTTON_ALARM) {
      return true;
    }
  }
  return false;
}

// The bare watch: from its start, reads the alarms, pauses a step, reads again, until it sees
// the button's alarm.
class BareWatch {
 public:
  explicit BareWatch(dcf::morlan::stm32::SpiStm32& link)
      : _thread([this, &link] {
          for (;;) {
            const bool pressed = button_alarm(link.get_alarms());
            _reads.fetch_add(1, std::memory_order_release);
            if (pressed) {
              _seen.store(true, std::memory_order_release);
              return;
            }
            if (_stop.wait(STEP)) {
              return;
            }
          }
        }) {}
  ~BareWatch() {
    _stop.set();
    _thread.join();
  }
  BareWatch(const BareWatch&) = delete;
  BareWatch& operator=(const BareWatch&) = delete;

  int reads() const { return _reads.load(std::memory_order_acquire); }
  bool seen() const { return _seen.load(std::memory_order_acquire); }

 private:
  std::atomic<int> _reads{0};
  std::atomic<bool> _seen{false};
  dcf::toolbox::Event _stop;
  std::thread _thread;
};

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

  // The raise (CLOCK_MONOTONIC seconds, the clock of steady_clock here and of the trace) and
  // the seconds from it to `latched`, polled finely enough not to blur it.
  struct Raise {
    double at = 0;
    double seconds = 0;
  };
  auto raise_until = [&](auto latched) {
    const auto raised = Clock::now();
    board(PRESSED);
    poll_until(latched, 200us);
    return Raise{std::chrono::duration<double>(raised.time_since_epoch()).count(),
                 std::chrono::duration<double>(Clock::now() - raised).count()};
  };
  // The latch's own steps after it latched: the pressed button mirrored, the alarm cleared and
  // its clearing mirrored by a later step; the instant that step was seen.
  auto clear_latch = [&] {
    poll_until([&] { return button() == 1; }, 1ms);
    board(CLEAR);
    poll_until([&] { return button() == 0; }, 1ms);
    return Clock::now();
  };

  double total = 0;
  double worst = 0;
  double floor_total = 0;
  double bare_total = 0;
  int round = 0;
  poll_until([&] { return button() == 0; }, 1ms);
  auto step_seen = Clock::now();
  for (auto _ : state) {
    // Another point of the cycle for each raise, counted from the end of a step.
    const auto offset = std::chrono::milliseconds(37 * (round++ % 7));
    std::this_thread::sleep_until(step_seen + offset);
    const Raise raise = raise_until([&] { return thread.detected_emergency().has_value(); });
    const double seconds = raise.seconds;
    state.SetIterationTime(seconds);
    const std::optional<double> answered = first_pressed_answer(sim, raise.at);
    if (!answered) {
      state.SkipWithError("no answer of the board with the alarm in the trace");
      break;
    }
    floor_total += *answered - raise.at;
    total += seconds;
    worst = std::max(worst, seconds);
    // Only once the step that latched has mirrored the pressed button, after its checks and
    // the latch's own steps (0 A, the session's flag), is the next raise a new emergency.
    step_seen = clear_latch();
    thread.reset();
    flags.reset();

    // The bare watch at the same point of its cycle; its end of a step seen with the same look
    // at the store, so that both marks come as late.
    {
      BareWatch bare(link);
      poll_until(
          [&] {
            (void)button();
            return bare.reads() >= 1;
          },
          1ms);
      const auto bare_step_seen = Clock::now();
      std::this_thread::sleep_until(bare_step_seen + offset);
      bare_total += raise_until([&] { return bare.seen(); }).seconds;
    }
    // The latch saw that raise too.
    poll_until([&] { return thread.detected_emergency().has_value(); }, 1ms);
    step_seen = clear_latch();
    thread.reset();
    flags.reset();
  }
  stop.set();
  thread.join();
  const double n = static_cast<double>(state.iterations());
  state.counters["mean_steps"] = total / n / STEP_SECONDS;
  state.counters["worst_steps"] = worst / STEP_SECONDS;
  state.counters["floor_mean_steps"] = floor_total / n / STEP_SECONDS;
  state.counters["floor_ratio"] = floor_total > 0 ? total / floor_total : 0;
  state.counters["bare_watch_mean_steps"] = bare_total / n / STEP_SECONDS;
}
BENCHMARK(BM_AlarmToLatch)->UseManualTime()->Iterations(21)->Unit(benchmark::kMillisecond);

}  // namespace
