#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/child_process.hpp"
#include "log/logger.hpp"
#include "redis_utils/listener_thread.hpp"
#include "redis_utils/redis_interface.hpp"
#include "src/authorization/authorization.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/charge_deliveries.hpp"
#include "src/evse/comm_module/comm_module.hpp"
#include "src/evse/emergency_view.hpp"
#include "src/evse/power_output.hpp"
#include "src/evse/reset_type.hpp"
#include "src/evse/tstates/state_table.hpp"
#include "src/evse/whitebeet/whitebeet_flags.hpp"
#include "src/stm32/power_stage.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/event.hpp"
#include "toolbox/json.hpp"
#include "toolbox/thread_table.hpp"

namespace dcf::evse {

namespace whitebeet {
class FirmwareUpdater;
class Whitebeet;
}  // namespace whitebeet

// The power stage did not report ready in time after a device reset.
class RebootTimeout : public dcf::Error {
 public:
  using Error::Error;
};

// The charging process of one connector. The supervisor builds it before the fork: the
// constructor opens no device, starts no thread and subscribes to nothing; in the supervisor the
// object then only serves as the child's handle. The child runs run(): the devices brought up,
// the workers started, the state machine stepped until a stop signal.
class Evse : public log::ChildProcess {
  // Tests of the command protocol reach the callback, the client and the state name through it.
  friend struct EvseCommandAccess;

 public:
  // The connector's session flags and module driver, made by the constructor: by default the
  // flags on the volatile server of the constants and the production driver around them.
  struct Parts {
    std::string volatile_socket;
    std::function<std::unique_ptr<comm_module::CommModule>(whitebeet::WhitebeetFlags&)> make_module;
    // Where the module updates find their files; the constants' folders when not given.
    std::optional<std::string> firmware_dir = std::nullopt;
    std::optional<std::string> pib_dir = std::nullopt;
  };

  // Registers the connector's reboot check (EvseApi::can_reboot with this conn_id) last.
  Evse(morlan::stm32::PowerStage& spi_stm32, int conn_id);
  Evse(morlan::stm32::PowerStage& spi_stm32, int conn_id, Parts parts);
  ~Evse() override;

  int conn_id() const { return _conn_id; }
  // The current state's name ("TIdle", "T25"), or "NoneType" before the first state. Safe from
  // any thread while the main loop switches: it reads one pointer to a name that never changes.
  std::string_view tstate() const noexcept;
  // Asks the driver to stop an ongoing charge; it acts only while a charge runs. The output then
  // goes to 0 A within PowerOutput::CAR_STOP_GRACE, whether the car stops drawing or not, and at
  // once when the driver fails; failures of the driver reach the caller.
  void evse_stop();

  // What a stop command did.
  enum class StopOutcome {
    charge_stopping,  // a running charge: the car is told to stop it, the output at 0 A within
                      // PowerOutput::CAR_STOP_GRACE (evse_stop)
    session_ending,   // a session before the car's start-charging request: ended before power
    nothing,          // no session to stop (idle, or ending already)
  };
  // The stop command's action. A running charge is stopped as evse_stop() stops it; a session in
  // T0 to T5, before the car's start-charging request, is ended by the main loop at its next
  // pass: the output at rest, the charge closed, the car told through the module's stop, then
  // the session's normal end (the car's session stop, the unplug). Failures of the driver reach
  // the caller.
  StopOutcome stop_on_command();

 protected:
  void run() override;

 private:
  friend struct EvseTestAccess;

  // Pause after every pass of the main loop, s.
  static constexpr double ITERATION_PAUSE = 0.1;
  // Idle state code of the power stage.
  static constexpr int STM_IDLE_STATE = 35;
  // Time the power stage is given to report ready after a reset, and the pause between polls, s.
  static constexpr double STM_REBOOT_TIMEOUT = 15.0;
  static constexpr double STM_READY_POLL = 0.25;

  // One pass of the main loop: a reported emergency or the state's successor switched to, the
  // state's step, every failure of those handled, then the pause. While a return to idle is
  // owed, the pass makes that return (with a hard reset) instead.
  void _evse_iteration();
  // The pass without its pause.
  void _evse_step();
  // Inside a failure's handler: true, after its line, when a stop signal broke the pass off.
  bool _broken_off_by_stop();
  // Logs the new state, tells the emergency thread, then builds the state and makes it current.
  void _switch_to_state(const tstates::StateClass& state_class);
  // T0 to T5: a session before the car's start-charging request.
  static bool _before_charging(std::string_view state);
  // T4 to T10: from the end of the cable check, where the car's pre-charge begins, to energy
  // transfer; the only states whose output follows the car's targets.
  static bool _in_car_demand(std::string_view state);
  // The main loop's side of a stop command before charging: true when it ended the session (the
  // state switched), false when the charge had started meanwhile (stopped as a running one).
  bool _end_session_before_charging();
  // TIdle, with the emergency thread's latch cleared: an emergency ends with the return to idle,
  // whatever failed on the way.
  void _switch_to_idle();
  // Closes the owed charge once the power stage has taken its zero.
  void _close_owed_charge();
  // Closes a started charge that is not closed yet, owed or not: the output to 0 A (`why` names
  // the stop; without `zero` the zeros sent before stand), then the close, with the last sample
  // held until now while the stage still owes its zero (what is known to flow).
  void _close_open_charge(std::string_view why, bool zero = true);
  // The session's message counts ended, a charge left open closed, authorisation request and
  // charge record cleared, the devices reset, the LED cache cleared, the module initialised when
  // its flags say it is not, then TIdle. Each step runs only if the one before it returned. No
  // message counts until the next session begins with the switch to T0.
  void _goto_initial_state(ResetType reset_type);
  // _goto_initial_state, after a try of what the stores have not taken of closed charges; a
  // failure is logged and, unless the process is stopping, a later pass tries again with a hard
  // reset.
  void _return_to_idle(ResetType reset_type);
  // Brings the output to 0 A, resets both devices at the same time, then waits until the power
  // stage reports ready, after which the car's targets may drive the output again.
  // ValueError "Invalid reset type: <value>" touches no device; RebootTimeout when the power
  // stage is not ready within 15 s; a stop of the process ends the reset and the wait at once
  // with StopEvent.
  void _reset_devices(ResetType reset_type);
  // Sleeps on the program's clock in slices of at most PAUSE_SLICE, acting on stop signals
  // before each; returns early once the process is stopping.
  void _pause(double seconds);

  // --- start-up and stop ---

  // Pause slices, s; the firmware wait's slice.
  static constexpr double PAUSE_SLICE = 0.25;
  static constexpr std::chrono::milliseconds FIRMWARE_WAIT_SLICE{1000};
  // Pause before a failed start-up step is tried again: doubled after each failure, capped.
  static constexpr double STARTUP_RETRY_FIRST = 5.0;
  static constexpr double STARTUP_RETRY_MAX = 300.0;

  // Runs the stop sequence for every stop signal recorded since the last look.
  void _check_signals();
  // The stop sequence: stop event set, workers asked and waited for in table order, driver
  // stopped.
  void _signal_handler(int sig);
  // Start-up steps 3 to 14 in order; a failed step is logged and tried again after a growing
  // pause. False when a stop came first.
  bool _start_up();
  void _make_process_services();
  void _make_charge();
  void _close_dead_session();
  // Closes the session taken over from a dead predecessor (named in the log line by
  // `predecessor`). While the output that the predecessor left still flows (the power stage
  // owes its zero), the close waits for the zero (_close_held_session); the energy counts the
  // left output at the predecessor's last sample's power until the zero, where the session
  // then ends.
  void _close_taken_over_session(std::string predecessor);
  // The held close, once the zero is taken or the stage reset; at the process's end also
  // without, the output counted until then. Nothing without a held close.
  void _close_held_session();
  void _initialize_framing();
  void _make_firmware_updater();
  void _open_command_channel();
  void _make_workers();
  void _wait_firmware_loaded();
  void _start_workers();
  void _reset_devices_at_start();
  void _update_module_firmware();
  void _update_module_pib();
  void _initialize_module();
  void _enter_first_state();
  // The first step of the stop sequence outside idle: the output latched at 0 A (the stage given
  // PowerOutput::STOP_ZERO_PATIENCE to take it) and sampled, and a started charge closed.
  void _end_charge_for_the_stop();
  // After the main loop: a power stage left outside idle is brought to rest (unless it still owes
  // its zero) and a started charge closed (record stopped, end message queued, record saved),
  // then the command listener is stopped and joined, the meter's pending energy flushed and what
  // the register still lacks put in the journal.
  void _finish();
  // The production driver behind the module interface; dcf::RuntimeError when the module is
  // another implementation.
  whitebeet::Whitebeet& _driver();

  // Executes one command of the request channel and publishes its answer on the request's answer
  // channel: the request's members as received, then "response" {"error", "timestamp", "data"}.
  // A request that cannot be rebuilt as a command throws and gets no answer.
  void _process_command(const toolbox::Json& msg);

  log::Logger& _logger;
  const int _conn_id;
  morlan::stm32::PowerStage& _spi_stm32;
  std::unique_ptr<whitebeet::WhitebeetFlags> _wb_flags;
  std::unique_ptr<comm_module::CommModule> _whitebeet;
  authorization::Authorization& _authorization;
  redis_utils::RedisInterface _ri_volatile;
  toolbox::Event _stop_event;

  // The current state; replaced as a whole, on the main thread only.
  std::unique_ptr<tstates::TBase> _actual_state;
  // The class of the current state: what tstate() reads from other threads.
  std::atomic<const tstates::StateClass*> _state_class{nullptr};
  std::unique_ptr<Charge> _charge;
  // The gate of every set-point; made with the record.
  std::unique_ptr<PowerOutput> _output;
  // Made once by run() and kept for the life of the process (the updater counts its failures);
  // declared before the workers, as the LED controller reads its status.
  std::unique_ptr<whitebeet::FirmwareUpdater> _firmware_updater;
  // The workers, in start order; the main loop reaches two of them through their views.
  toolbox::ThreadTable _threads;
  EmergencyView* _emergency = nullptr;
  LedCacheView* _led_controller = nullptr;
  // A return to idle failed; a later pass makes it again, after a pause that doubles from
  // IDLE_RETURN_FIRST_PAUSE up to IDLE_RETURN_LONGEST_PAUSE while it keeps failing.
  static constexpr double IDLE_RETURN_FIRST_PAUSE = 0.5;
  static constexpr double IDLE_RETURN_LONGEST_PAUSE = 8.0;
  bool _idle_return_owed = false;
  double _idle_return_pause = IDLE_RETURN_FIRST_PAUSE;
  double _idle_return_at = 0.0;  // monotonic s
  // What the stores have not taken yet of the charges this process closed.
  ChargeDeliveries _deliveries{_logger, ChargeJournal::of_connector(_conn_id)};
  // A state ended the charge while the power stage owed its zero: the charge is closed once the
  // stage has taken it, or when the connector returns to idle or the process ends.
  bool _close_owed = false;
  // The close of a session taken over from a dead predecessor, held while the output it left
  // on its set-points may still flow: its log line's name of the predecessor, and the output
  // left (the predecessor's process id; its last sample's power, W, none when the output is not
  // counted; monotonic s of the predecessor's end).
  struct HeldClose {
    std::string predecessor;
    pid_t pid = 0;
    std::optional<double> power;
    double left_at = 0.0;
  };
  std::optional<HeldClose> _held_close;
  // A stop command came for a session that has not asked for power yet; the main loop ends it.
  std::atomic<bool> _stop_before_charging{false};
  // Handed to every state: its pauses act on stop signals.
  const std::function<void()> _pause_check;
  std::optional<redis_utils::ListenerThread> _command_listener;
  const std::optional<std::string> _firmware_dir;
  const std::optional<std::string> _pib_dir;
};

}  // namespace dcf::evse
