/*
 * Turns power stage alarms, the pilot state, session flags and link ages into one latched
 * emergency that cuts the output at once. The periodic step gathers the alarms, judges the car
 * before the station and mirrors the button last; the checks report by throwing
 * EmergencyException, which _judge hands to latch(). A second thread judges the link ages alone,
 * so a step blocked on a link does not hold that up. Both threads and name_power_stage_failure
 * meet in latch(), where a mutex lets the first caller win.
 */
#include "src/evse/threads/emergency_stop_thread.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <variant>

#include "platform/clock.hpp"
#include "src/evse/exceptions.hpp"
#include "src/evse/whitebeet/whitebeet_flags.hpp"
#include "src/stm32/stm32.hpp"
#include "src/utils/enums.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/text.hpp"

namespace dcf::evse::threads {

namespace {

using morlan::stm32::ParsedAlarm;
using morlan::stm32::Stm32Alarm;
using utils::ControlPilotState;

constexpr std::chrono::milliseconds INTERVAL{200};
// The car's "session stopped" notification of the V2G service.
constexpr int V2G_MOD_ID = 0x27;
constexpr int SESSION_STOPPED_SUB_ID = 0x8C;
// The states in which the hose may be out.
constexpr std::string_view UNPLUGGED_STATES[] = {"TIdle", "T16", "T17", "T25", "T34"};

// The stored button value as a number: a number as it is (a real one cut toward zero), a
// boolean as 0/1, a text as decimal digits. Anything else is a dcf::TypeError.
int stored_status(const toolbox::Json& value) {
  if (value.is_boolean()) {
    return value.get<bool>() ? 1 : 0;
  }
  if (value.is_number_integer()) {
    return static_cast<int>(value.get<int64_t>());
  }
  if (value.is_number_float()) {
    return static_cast<int>(value.get<double>());
  }
  if (value.is_string()) {
    return static_cast<int>(toolbox::parse_int(value.get<std::string>()));
  }
  throw dcf::TypeError("emergency_button holds no number: " + value.dump());
}

// "['Stm32Alarm.FAN_ALARM', 'Stm32Alarm.EMERGENCY_BUTTON_ALARM']"
std::string alarm_list_text(const std::vector<Stm32Alarm>& alarms) {
  std::string out = "[";
  for (const auto alarm : alarms) {
    // A size above 1 means a name already follows the bracket, so the first entry gets no comma;
    // an empty list gives "[]".
    if (out.size() > 1) {
      out += ", ";
    }
    out += "'" + utils::to_string(alarm) + "'";
  }
  return out + "]";
}

// Shifted by one so that a member of value 0 differs from the empty latch: 0 is stored as 1, and
// detected_emergency() subtracts the 1 again.
int latch_code(EmergencyType type) {
  return static_cast<int>(type) + 1;
}

}  // namespace

// _watch receives *this while the object is still being built. It only keeps the reference here;
// its thread starts in run().
EmergencyStopThread::EmergencyStopThread(int conn_id, comm_module::CommModule& whitebeet,
                                         Charge& charge, morlan::stm32::PowerStage& spi_stm32,
                                         PowerOutput& output, toolbox::Event& stop_event)
    : SupervisionThread("EmergencyStopThread", stop_event, INTERVAL),
      _conn_id(conn_id),
      _wb(whitebeet),
      _charge(charge),
      _spi_stm32(spi_stm32),
      _output(output),
      _msg_counter(framing::MessageCounter::instance()),
      _ch(config::ConfigHandler::instance()),
      _watch(*this, stop_event) {}

// Joined here, while the members and the overrides that the running loop calls still exist; a base
// class destructor would be too late for both.
EmergencyStopThread::~EmergencyStopThread() {
  stop_and_join();
}

EmergencyStopThread::SilenceWatch::SilenceWatch(EmergencyStopThread& owner,
                                                toolbox::Event& stop_event)
    : SupervisionThread("EmergencyWatch", stop_event, WATCH_INTERVAL), _owner(owner) {}

EmergencyStopThread::SilenceWatch::~SilenceWatch() {
  stop_and_join();
}

// The normal interval comes first, then a wait that lasts only while no session runs. The stop
// event is passed along so that an idle watch can still be ended.
void EmergencyStopThread::SilenceWatch::pause() {
  SupervisionThread::pause();
  _owner._wb.flags.wait_until([this] { return _owner.session_running(); }, _stop_event);
}

void EmergencyStopThread::run() {
  _watch.start();
  SupervisionThread::run();
  // Both loops were built on the same stop event, so the one that ends the steps ends the watch
  // too and no separate signal is sent before the join.
  _watch.join();
}

std::optional<EmergencyType> EmergencyStopThread::detected_emergency() const {
  const int code = _detected_emergency.load(std::memory_order_acquire);
  if (code == 0) {
    return std::nullopt;
  }
  return static_cast<EmergencyType>(code - 1);
}

// Emptying the latch does not rearm the checks by itself: they also return early while either
// emergency flag of the session is set.
void EmergencyStopThread::reset() {
  _detected_emergency.store(0, std::memory_order_release);
}

void EmergencyStopThread::set_current_state(std::string_view state_name) {
  std::lock_guard hold(_names_mutex);
  auto it = _state_names.find(state_name);
  if (it == _state_names.end()) {
    // Names are added once and never erased, so a pointer handed out earlier stays valid after
    // later switches, and the set grows only with distinct names. The release store below pairs
    // with the acquire loads, so a reader that sees the pointer also sees the finished string.
    it = _state_names.emplace(state_name).first;
  }
  _current_state.store(&*it, std::memory_order_release);
}

std::optional<std::string> EmergencyStopThread::current_state() const {
  const std::string* name = _current_state.load(std::memory_order_acquire);
  return name != nullptr ? std::optional<std::string>(*name) : std::nullopt;
}

void EmergencyStopThread::_check_emergency_condition() {
  // Alarms and button, whatever the latch holds. A failed read mirrors nothing: it does not
  // show whether the button is pressed.
  std::vector<Stm32Alarm> stm32_alarms;
  bool alarms_read = false;
  try {
    const std::vector<ParsedAlarm> alarms = _spi_stm32.get_alarms();
    alarms_read = true;
    for (const auto& alarm : alarms) {
      // Entries holding another alternative of the variant are dropped here, so they neither raise
      // an emergency nor count as the button.
      if (const auto* own = std::get_if<Stm32Alarm>(&alarm.alarm())) {
        stm32_alarms.push_back(*own);
      }
    }
  } catch (const morlan::stm32::StageStarting& e) {
    // A reset of this process's own: the stage drives nothing until it is ready.
    _log.debug(std::string("No STM32 alarms to read: ") + e.what());
  } catch (...) {
    _log.exception("Failed to get STM32 alarms. " + current_error_text());
  }
  // Updated before _judge, so the current failure already counts: with a limit of 5, the fifth
  // failed read in a row trips in its own step. A StageStarting counts like other failures, and
  // one good read sets the count back to 0.
  _failed_alarm_reads = alarms_read ? 0 : _failed_alarm_reads + 1;
  _judge(stm32_alarms);
  // After the checks, which a stalled store must not delay.
  if (alarms_read) {
    const bool pressed = std::find(stm32_alarms.begin(), stm32_alarms.end(),
                                   Stm32Alarm::EMERGENCY_BUTTON_ALARM) != stm32_alarms.end();
    try {
      _mirror_button(pressed ? 1 : 0);
    } catch (...) {
      _log.exception("Unexpected exception. " + current_error_text());
    }
  }
}

void EmergencyStopThread::_judge(const std::vector<Stm32Alarm>& stm32_alarms) {
  // A full latch skips both checks, so the first emergency keeps its type until reset(). When car
  // and station conditions hold in the same step, the car's is the one latched.
  if (_detected_emergency.load(std::memory_order_acquire) != 0) {
    return;
  }
  try {
    _check_ev_emergency_stop_condition();
  } catch (const EmergencyException& e) {
    latch(EmergencyType::EV, "Detected EV emergency condition. ", e);
    return;
  } catch (...) {
    _log.exception("Unexpected exception. " + current_error_text());
  }
  try {
    _check_evse_emergency_stop_condition(stm32_alarms);
  } catch (const EmergencyException& e) {
    latch(EmergencyType::EVSE, "Detected EVSE emergency condition. ", e);
  }
}

void EmergencyStopThread::_mirror_button(int status) {
  if (_mirrored_button == status) {
    return;
  }
  // Forgotten before the write, so that a throw leaves no value and the next step tries again.
  // With 0 mirrored and a failed write of 1, even a return to 0 goes back to the store instead of
  // being skipped.
  _mirrored_button.reset();
  _set_emergency_button_status(status, _conn_id);
  _mirrored_button = status;
}

bool EmergencyStopThread::latch(EmergencyType type, const char* prefix,
                                const std::exception& reason) {
  {
    // The step and the watch can find an emergency at the same moment, so the latch is looked at
    // again under the lock; the loser returns false without touching output or flags. The lock
    // ends before the output is stopped, so a slow stop does not hold up other callers.
    std::lock_guard one_at_a_time(_latch_mutex);
    if (_detected_emergency.load(std::memory_order_acquire) != 0) {
      return false;
    }
    _log.warning(prefix + std::string(reason.what()));
    _detected_emergency.store(latch_code(type), std::memory_order_release);
  }
  // At once, not only when the main loop gets to the emergency state.
  _output.stop(prefix + std::string(reason.what()));
  if (type == EmergencyType::EV) {
    _wb.flags.ev_emergency_stop(true);
  } else {
    _wb.flags.evse_emergency_stop(true);
  }
  return true;
}

bool EmergencyStopThread::name_power_stage_failure() {
  const auto& flags = _wb.flags;
  if (flags.evse_emergency_stop() || flags.ev_emergency_stop() || !session_running()) {
    return false;
  }
  std::string reason = "Power stage silent: an exchange failed after all its attempts";
  const std::optional<double> stage = _spi_stm32.silent_for(platform::clock().monotonic());
  // An infinite silence means that no answer has come yet; it has no useful number of seconds, so
  // the reason then goes without one.
  if (stage && std::isfinite(*stage)) {
    reason += fmt::format(", no answer for {:.2f} s", *stage);
  }
  return latch(EmergencyType::EVSE, "Detected EVSE emergency condition. ",
               EmergencyException(reason));
}

bool EmergencyStopThread::session_running() const {
  return _wb.flags.session_started() && !_wb.flags.session_stopped();
}

// A missing value means different things here: without a pilot reading the module counts as
// silent, while an absent stream or stage age is not judged. The limits are strict, so a pilot age
// of 0.70 s passes and 0.71 s trips. The pilot comes before the stopped() test and is therefore
// still judged once the output is off.
std::optional<std::string> EmergencyStopThread::link_silence() const {
  const std::optional<double> pilot = _charge.cp_reading_age();
  if (!pilot) {
    return "Communication module silent: no control-pilot reading";
  }
  if (*pilot > _pilot_silence_limit) {
    return fmt::format("Communication module silent: no control-pilot reading for {:.2f} s",
                       *pilot);
  }
  // Once the output is stopped neither silence can hold current on: the stop's own zeros may
  // keep the stream and the stage's link busy meanwhile.
  if (_output.stopped()) {
    return std::nullopt;
  }
  if (_wb.flags.set_schedules_sent()) {
    const std::optional<double> stream = _charge.dc_stream_age();
    if (stream && *stream > _dc_stream_silence_limit) {
      return fmt::format(
          "Communication module silent: no DC parameter update answered for {:.2f} s", *stream);
    }
  }
  const std::optional<double> stage = _spi_stm32.silent_for(platform::clock().monotonic());
  if (stage && *stage > _power_stage_silence_limit) {
    // Infinity exceeds the limit like a long silence does, but gets its own text because it cannot
    // be shown as seconds.
    if (std::isinf(*stage)) {
      return std::string("Power stage silent: no answer yet");
    }
    return fmt::format("Power stage silent: no answer for {:.2f} s", *stage);
  }
  return std::nullopt;
}

void EmergencyStopThread::_check_link_silence() {
  const auto& flags = _wb.flags;
  // A cheap test without the lock, made before the ages are computed; latch() repeats the part
  // about the latch under its mutex, since the step may fill it in between.
  if (_detected_emergency.load(std::memory_order_acquire) != 0 || flags.evse_emergency_stop() ||
      flags.ev_emergency_stop() || !session_running()) {
    return;
  }
  if (const std::optional<std::string> silence = link_silence()) {
    latch(EmergencyType::EVSE, "Detected EVSE emergency condition. ", EmergencyException(*silence));
  }
}

void EmergencyStopThread::_check_ev_emergency_stop_condition() {
  const auto& flags = _wb.flags;
  if (flags.evse_emergency_stop() || flags.ev_emergency_stop()) {
    return;
  }
  // Once the charge has stopped, or before a session starts, a session stop message and the pilot
  // state are no car emergency.
  if (flags.charge_stopped() || !flags.session_started()) {
    return;
  }
  if (_msg_counter.get_count(V2G_MOD_ID, SESSION_STOPPED_SUB_ID) != 0) {
    throw EmergencyException("Unexpected 'Stop Session' message received");
  }
  // No reading since the record's reset tells nothing about the car.
  const std::optional<ControlPilotState> cp_state = _charge.get_cp_state();
  // This compares the order in which the enum's members are declared: whatever comes after C is
  // faulty. Adding or moving a member changes what trips here.
  if (cp_state && *cp_state > ControlPilotState::C) {
    throw EmergencyException("CP pilot in faulty state " +
                             std::string(utils::enum_name(*cp_state)));
  }
}

void EmergencyStopThread::_check_evse_emergency_stop_condition(
    const std::vector<Stm32Alarm>& stm32_alarms) {
  const auto& flags = _wb.flags;
  if (flags.evse_emergency_stop() || flags.ev_emergency_stop()) {
    return;
  }
  // Needs no running session: one alarm is enough, the emergency button's included.
  if (!stm32_alarms.empty()) {
    _log.warning("STM32 alarms detected: " + alarm_list_text(stm32_alarms));
    throw EmergencyException("STM32 alarm detected");
  }
  // A power stage that stops answering mid-session hides its alarms and the button.
  if (_failed_alarm_reads >= _max_failed_alarm_reads && session_running()) {
    throw EmergencyException("STM32 alarms unreadable");
  }
  // A silent module keeps the last pilot state for ever: an unplug would never be seen.
  if (session_running()) {
    if (const std::optional<std::string> silence = link_silence()) {
      throw EmergencyException(*silence);
    }
  }
  // An empty pilot state compares unequal to A, so a missing reading is not taken for an unplug.
  // Nor is anything judged before the first state switch, when the name is null. With the pilot at
  // A, "T16" passes and a name outside the list throws.
  if (_charge.get_cp_state() == ControlPilotState::A) {
    const std::string* state = _current_state.load(std::memory_order_acquire);
    if (state != nullptr && std::find(std::begin(UNPLUGGED_STATES), std::end(UNPLUGGED_STATES),
                                      *state) == std::end(UNPLUGGED_STATES)) {
      throw EmergencyException("Hose unplugged unexpectedly");
    }
  }
}

void EmergencyStopThread::_set_emergency_button_status(int status, int conn_id) {
  // Compared as numbers, so a stored true, 1 or "1" all match a pressed button and cause no write.
  // A value that cannot be read as a number throws before the write; the step logs it and the next
  // one tries again.
  const int stored = stored_status(_ch.get_dynamic_pty("BASIC", "emergency_button", conn_id));
  if (stored == status) {
    return;
  }
  _log.info(fmt::format("Emergency button status changed for conn {}: {}", conn_id, status));
  _ch.set_dynamic_pty("BASIC", "emergency_button", status != 0 ? "1" : "0", conn_id);
}

}  // namespace dcf::evse::threads
