#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/handler.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/comm_module/comm_module.hpp"
#include "src/evse/emergency_view.hpp"
#include "src/evse/framing/message_counter.hpp"
#include "src/evse/power_output.hpp"
#include "src/evse/threads/emergency_type.hpp"
#include "src/evse/threads/supervision_thread.hpp"
#include "src/stm32/power_stage.hpp"

namespace dcf::evse::threads {

// Watches one connector for emergencies every 0.2 s and keeps the first one found in a latch
// that the charging process reads from its main loop and empties with reset().
//
// A step reads the power stage's alarms. While the latch is empty and neither emergency flag of
// the session is set, it runs the car's checks, then the station's; the first emergency found is
// logged, latched, brought to 0 A on the power stage and flagged on the session, in that order.
// Last it mirrors the emergency button into the run-time property BASIC emergency_button
// ("1"/"0", written only on a change; the store is read again only when the button differs from
// what the thread last mirrored, so that a stalled store does not slow the checks). Each part of
// a step is guarded on its own, so that a failing button mirror or car check never silences the
// station's check.
//
// Beside the power stage's alarms and an unplug, the station's check watches the module link
// while a session runs: a pilot reading older than _link_silence_limit, or (while the DC stream
// runs) no update answered for as long, is a station emergency. A working link leaves no such
// gap: the pilot is read every 0.2 s, and the car itself gives up after 0.5 s without an update.
//
// The latch and the current state's name are each one atomic value: the main loop reads and
// writes them without a lock while this thread runs.
class EmergencyStopThread : public SupervisionThread, public EmergencyView {
 public:
  // Failed alarm reads in a row, during a session, that make a station emergency.
  static constexpr int _max_failed_alarm_reads = 5;
  // Seconds without a pilot reading or an answered DC update, during a session, that make a
  // station emergency: the car's 0.5 s budget for updates plus one 0.2 s pilot poll. With the
  // step's 0.2 s interval the output is at 0 A within 1 s of the module's last answer.
  static constexpr double _link_silence_limit = 0.7;

  EmergencyStopThread(int conn_id, comm_module::CommModule& whitebeet, Charge& charge,
                      morlan::stm32::PowerStage& spi_stm32, PowerOutput& output,
                      toolbox::Event& stop_event);
  ~EmergencyStopThread() override;

  // The emergency detected and not yet reset; reading leaves it.
  std::optional<EmergencyType> detected_emergency() const override;
  // Empties the latch, so that an emergency can be detected again.
  void reset() override;
  // The name of the state the charging process switches to ("TIdle", "T16", ...).
  void set_current_state(std::string_view state_name) override;
  // The latest name given to set_current_state; none before the first.
  std::optional<std::string> current_state() const;

  // One step: alarms, the car's and the station's checks, then the button.
  void _check_emergency_condition();
  // Return quietly, or throw EmergencyException with the reason.
  void _check_ev_emergency_stop_condition();
  void _check_evse_emergency_stop_condition(
      const std::vector<morlan::stm32::Stm32Alarm>& stm32_alarms);
  // `status` 1 (pressed) or 0 (released).
  void _set_emergency_button_status(int status, int conn_id);

 protected:
  void step() override { _check_emergency_condition(); }

 private:
  // Fills the empty latch with `type` after the warning; then sets the session's flag.
  void latch(EmergencyType type, const char* prefix, const std::exception& reason);
  bool session_running() const;
  // The car's checks, then the station's, while the latch is empty.
  void _judge(const std::vector<morlan::stm32::Stm32Alarm>& stm32_alarms);
  // _set_emergency_button_status, unless `status` is what this thread mirrored last.
  void _mirror_button(int status);
  // The reason when the module has been silent too long; nothing otherwise.
  std::optional<std::string> link_silence() const;

  const int _conn_id;
  comm_module::CommModule& _wb;
  Charge& _charge;
  morlan::stm32::PowerStage& _spi_stm32;
  PowerOutput& _output;
  framing::MessageCounter& _msg_counter;
  config::ConfigHandler& _ch;

  // 0: empty, else 1 + the member's position. Written empty -> member by this thread only.
  std::atomic<int> _detected_emergency{0};
  // Points into _state_names; null until the first state switch.
  std::atomic<const std::string*> _current_state{nullptr};
  std::mutex _names_mutex;  // guards _state_names (inserts only; nodes never move)
  std::set<std::string, std::less<>> _state_names;
  // This thread only.
  int _failed_alarm_reads = 0;
  std::optional<int> _mirrored_button;  // as stored after the last mirror that went through
};

}  // namespace dcf::evse::threads
