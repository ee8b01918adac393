#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/evse/emergency_view.hpp"
#include "src/evse/evse.hpp"
#include "tests/src/evse/tstates/state_fixture.hpp"

namespace dcf::evse {

// The test's way into the charging process's main-loop operations.
struct EvseTestAccess {
  static void make_charge(Evse& evse) { evse._make_charge(); }
  static Charge& charge(Evse& evse) { return *evse._charge; }
  static PowerOutput& output(Evse& evse) { return *evse._output; }
  static whitebeet::WhitebeetFlags& flags(Evse& evse) { return *evse._wb_flags; }
  static toolbox::Event& stop_event(Evse& evse) { return evse._stop_event; }
  static void bind(Evse& evse, EmergencyView* emergency, LedCacheView* leds) {
    evse._emergency = emergency;
    evse._led_controller = leds;
  }
  static void iterate(Evse& evse) { evse._evse_iteration(); }
  static void switch_to(Evse& evse, const tstates::StateClass& state_class) {
    evse._switch_to_state(state_class);
  }
  static void switch_to(Evse& evse, std::string_view name) {
    evse._switch_to_state(tstates::get_state_class(name));
  }
  static void reset_devices(Evse& evse, ResetType type) { evse._reset_devices(type); }
  static void run(Evse& evse) { evse.run(); }
  static void signal_handler(Evse& evse, int sig) { evse._signal_handler(sig); }
  static void finish(Evse& evse) { evse._finish(); }
  static toolbox::ThreadTable& threads(Evse& evse) { return evse._threads; }
  static void goto_initial_state(Evse& evse, ResetType type) { evse._goto_initial_state(type); }
};

namespace testing {

// The emergency thread and the LED controller as the main loop sees them: the emergency reported
// is scripted; every call is recorded with the device calls.
class ScriptedWorkers : public EmergencyView, public LedCacheView {
 public:
  explicit ScriptedWorkers(dcf::testing::DeviceCalls& calls) : _calls(calls) {}

  std::optional<threads::EmergencyType> emergency;
  // Runs inside reset_cache(), before it is recorded.
  std::function<void()> on_reset_cache;
  // Runs inside set_current_state(), after it is recorded: may throw.
  std::function<void(std::string_view)> on_set_current_state;

  std::optional<threads::EmergencyType> detected_emergency() const override { return emergency; }
  void reset() override {
    _calls.record("emergency.reset()");
    emergency.reset();
  }
  void set_current_state(std::string_view state_name) override {
    _calls.record("set_current_state(" + std::string(state_name) + ")");
    if (on_set_current_state) {
      on_set_current_state(state_name);
    }
  }
  // Whether name_power_stage_failure() latches: the emergency becomes EVSE's.
  bool names_stage_failures = true;
  bool name_power_stage_failure() override {
    _calls.record("emergency.name_power_stage_failure()");
    if (!names_stage_failures) {
      return false;
    }
    emergency = threads::EmergencyType::EVSE;
    return true;
  }
  void reset_cache() override {
    if (on_reset_cache) {
      on_reset_cache();
    }
    _calls.record("reset_cache()");
  }

 private:
  dcf::testing::DeviceCalls& _calls;
};

// A power stage whose readiness is scripted: `ready` answers every poll; `on_poll` runs first.
// Its firmware check ends once `firmware_loaded` is set (set from the start).
class ScriptedReadyStage : public dcf::testing::FakePowerStage {
 public:
  using FakePowerStage::FakePowerStage;
  std::atomic<bool> ready{true};
  std::atomic<int> polls{0};
  // Runs on the polling thread: the main loop's or a worker's.
  std::function<void()> on_poll;
  std::atomic<bool> firmware_loaded{true};
  bool wait_firmware_loaded_for(std::chrono::milliseconds slice) override {
    if (!firmware_loaded) {
      std::this_thread::sleep_for(std::min(slice, std::chrono::milliseconds(20)));
    }
    return firmware_loaded;
  }
  bool poll_ready() override {
    ++polls;
    if (on_poll) {
      on_poll();
    }
    return FakePowerStage::poll_ready() && ready;
  }
};

// Connector 0's charging process on the recording fakes, with the real session record, the
// authorisation store and message counts on the Redis pair and the manual clock. The emergency
// thread and LED controller are scripted.
class EvseTest : public StateTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // One pass; returns the Evse-0 lines it wrote from INFO up (first line of each) and the
  // device calls it made.
  struct Pass {
    std::vector<std::string> lines;
    std::vector<std::string> calls;
    std::vector<std::string> errors;  // the lines at ERROR and above
  };
  Pass pass();
  // Passes until `done` holds after one (at most `limit`); the count of passes made.
  int passes_until(const std::function<bool()>& done, int limit = 50);

  ScriptedReadyStage stage{calls};
  ScriptedWorkers workers{calls};
  std::unique_ptr<Evse> evse;
};

// What a scripted state does in its step: names a successor or throws.
using StateScript = std::function<void(std::string& next_state)>;
// The state "TScript", whose step records "TScript.step()" and runs the script.
const tstates::StateClass& scripted_state(dcf::testing::DeviceCalls& calls, StateScript script);

}  // namespace testing
}  // namespace dcf::evse
