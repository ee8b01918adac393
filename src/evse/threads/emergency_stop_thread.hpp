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
// Beside the power stage's alarms and an unplug, the station's check watches both links while a
// session runs: a pilot reading older than _pilot_silence_limit, or (while the DC stream runs and
// the output is not stopped yet) no update answered for _dc_stream_silence_limit, or no answer of
// the power stage to any exchange for _power_stage_silence_limit, is a station emergency. A silent
// link blocks whatever waits for it, the alarm read of a step among them, so these limits are
// also judged every WATCH_INTERVAL by a watch thread of this one that touches neither link.
//
// The latch and the current state's name are each one atomic value: the main loop reads and
// writes them without a lock while this thread runs.
class EmergencyStopThread : public SupervisionThread, public EmergencyView {
 public:
  // Failed alarm reads in a row, during a session, that make a station emergency.
  static constexpr int _max_failed_alarm_reads = 5;
  // Seconds without a pilot reading, during a session, that make a station emergency: the pilot
  // is read every 0.2 s, so a working module leaves no such gap.
  static constexpr double _pilot_silence_limit = 0.7;
  // Seconds without an answered DC update while the stream runs. The car gives up 0.5 s after the
  // last update that reached it; the module answers each in about 50 ms (0.12 s the longest in a
  // charge), and one lost answer is sent again after 0.15 s: after the longest period that is
  // 0.27 s and more on a busy board, which must not stop a charge. Judged every WATCH_INTERVAL and
  // followed by the zero current's exchange, the output is at 0 A about 0.45 s after the last
  // answer, before the car gives up.
  static constexpr double _dc_stream_silence_limit = 0.35;
  // Seconds without any answer of the power stage. Its link is busy several times a second (this
  // thread alone reads every 0.2 s); one failing exchange with all its attempts takes 0.3 s, so a
  // single one that fails does not trip it, and the emergency comes within 0.6 s of the silence.
  static constexpr double _power_stage_silence_limit = 0.5;
  // How often the watch thread judges the silence limits.
  static constexpr std::chrono::milliseconds WATCH_INTERVAL{50};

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
  bool name_power_stage_failure() override;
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
  // The watch thread's pass: the silence limits alone, while the latch is empty.
  void _check_link_silence();

 protected:
  void step() override { _check_emergency_condition(); }
  // The steps, with the watch thread beside them.
  void run() override;

 private:
  // Runs _check_link_silence every WATCH_INTERVAL on the owner's stop event while a session
  // runs; between sessions, when nothing is judged, it sleeps until the flags start one.
  class SilenceWatch : public SupervisionThread {
   public:
    SilenceWatch(EmergencyStopThread& owner, toolbox::Event& stop_event);
    ~SilenceWatch() override;

   protected:
    void step() override { _owner._check_link_silence(); }
    void pause() override;

   private:
    EmergencyStopThread& _owner;
  };

  // Fills the empty latch with `type` after the warning; then sets the session's flag. False
  // when the latch was full already.
  bool latch(EmergencyType type, const char* prefix, const std::exception& reason);
  bool session_running() const;
  // The car's checks, then the station's, while the latch is empty.
  void _judge(const std::vector<morlan::stm32::Stm32Alarm>& stm32_alarms);
  // _set_emergency_button_status, unless `status` is what this thread mirrored last.
  void _mirror_button(int status);
  // The reason when a link has been silent too long; nothing otherwise.
  std::optional<std::string> link_silence() const;

  const int _conn_id;
  comm_module::CommModule& _wb;
  Charge& _charge;
  morlan::stm32::PowerStage& _spi_stm32;
  PowerOutput& _output;
  framing::MessageCounter& _msg_counter;
  config::ConfigHandler& _ch;

  // 0: empty, else 1 + the member's position. Written empty -> member by this thread and its
  // watch only, one at a time (_latch_mutex).
  std::atomic<int> _detected_emergency{0};
  std::mutex _latch_mutex;
  // Points into _state_names; null until the first state switch.
  std::atomic<const std::string*> _current_state{nullptr};
  std::mutex _names_mutex;  // guards _state_names (inserts only; nodes never move)
  std::set<std::string, std::less<>> _state_names;
  // This thread only.
  int _failed_alarm_reads = 0;
  std::optional<int> _mirrored_button;  // as stored after the last mirror that went through
  SilenceWatch _watch;                  // last: it calls into the members above
};

}  // namespace dcf::evse::threads
