// One pass of a charging process's main loop, without its pause, in the idle state (an unlocked
// connector without a car) against the idle state's own step alone. Both run alternately in one
// loop; the counter ratio is the pass's time over the step's time, so it shows what the pass adds
// around the state: the emergency look-up, the successor check, the timing and the handlers.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "bench/paired.hpp"
#include "cloudiot/backlog.hpp"
#include "log/logger.hpp"
#include "ocpp16/handlers/broadcast_handler.hpp"
#include "platform/clock.hpp"
#include "src/authorization/authorization.hpp"
#include "src/evse/evse.hpp"
#include "src/evse/tstates/tidle.hpp"
#include "system/reboot.hpp"
#include "tests/fixtures/device_fakes.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/evse/charging_store.hpp"

namespace dcf::evse {

// The benchmark's way to the pass and the state machine.
struct EvseTestAccess {
  static void make_charge(Evse& evse) { evse._make_charge(); }
  static Charge& charge(Evse& evse) { return *evse._charge; }
  static void switch_to_idle(Evse& evse) {
    evse._switch_to_state(tstates::get_state_class(std::string_view("TIdle")));
  }
  static void iterate(Evse& evse) { evse._evse_iteration(); }
};

}  // namespace dcf::evse

namespace {

using dcf::testing::RedisPair;

// Real time, and pauses that return at once: the pass without its pause.
class NoPauseClock final : public dcf::platform::Clock {
 public:
  std::chrono::system_clock::time_point system_now() override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(std::chrono::nanoseconds) override {}
};

void BM_Paired_IdleIteration(benchmark::State& state) {
  const auto& pair = RedisPair::get();
  dcf::authorization::Authorization::configure(pair.volatile_socket(), pair.persistent_socket());
  dcf::system::Reboot::configure(pair.volatile_socket(), "03:00:00", 0);
  dcf::cloudiot::Backlog::configure(pair.persistent_socket());
  dcf::ocpp16::BroadcastHandler::configure(pair.persistent_socket());
  dcf::evse::testing::fresh_charging_store();
  // As in the station, the lines below INFO are filtered (the pass's timing line among them) and
  // the state's two lines per pass are kept off the console.
  dcf::log::get_logger("Evse-0").set_level(dcf::log::INFO);
  dcf::log::get_logger("TIdle").set_level(dcf::log::WARNING);
  NoPauseClock clock;
  const dcf::platform::ScopedClock scoped(clock);

  dcf::testing::DeviceCalls calls;
  dcf::testing::FakePowerStage power_stage(calls);
  dcf::evse::Evse evse(power_stage, 0,
                       {pair.volatile_socket(),
                        [&calls](dcf::evse::whitebeet::WhitebeetFlags& flags)
                            -> std::unique_ptr<dcf::evse::comm_module::CommModule> {
                          return std::make_unique<dcf::testing::FakeCommModule>(flags, calls);
                        }});
  dcf::evse::EvseTestAccess::make_charge(evse);
  dcf::evse::EvseTestAccess::charge(evse).set_control_pilot(12.0);
  dcf::evse::EvseTestAccess::switch_to_idle(evse);
  dcf::evse::EvseTestAccess::iterate(evse);  // the request of the stay

  dcf::evse::whitebeet::WhitebeetFlags flags(pair.volatile_socket());
  dcf::testing::FakeCommModule wb(flags, calls);
  dcf::evse::PowerOutput output(power_stage, dcf::evse::EvseTestAccess::charge(evse));
  dcf::evse::tstates::TIdle idle(
      {wb, power_stage, output, dcf::evse::EvseTestAccess::charge(evse), 0});
  idle.step();

  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state, [&] { idle.step(); }, [&] { dcf::evse::EvseTestAccess::iterate(evse); });
  state.counters["ratio"] = times.ratio();
  state.counters["step_ns"] = times.bare_ns_per(state.iterations());
}
BENCHMARK(BM_Paired_IdleIteration)->MinTime(2.0);

}  // namespace
