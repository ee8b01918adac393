#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "cloudiot/backlog.hpp"
#include "config/handler.hpp"
#include "ocpp16/adapters/ocpp_adapter.hpp"
#include "ocpp16/handlers/broadcast_handler.hpp"
#include "platform/stop_request.hpp"
#include "src/authorization/authorization.hpp"
#include "src/evse/charge_close.hpp"
#include "src/evse/evse.hpp"
#include "src/evse/framing/message_counter.hpp"
#include "src/evse/power_derating/power_derating.hpp"
#include "src/evse/threads/charge_meter_thread.hpp"
#include "src/evse/threads/check_stop_conditions_thread.hpp"
#include "src/evse/threads/control_pilot_thread.hpp"
#include "src/evse/threads/emergency_stop_thread.hpp"
#include "src/evse/threads/led_controller.hpp"
#include "src/evse/threads/message_process.hpp"
#include "src/evse/threads/send_dc_parameters.hpp"
#include "src/evse/whitebeet/updater/firmware_updater.hpp"
#include "src/evse/whitebeet/updater/pib_updater.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "system/reboot.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse {

void Evse::run() {
  // Once a stop signal came, a stalled store holds none of the process's exchanges beyond the
  // bound, the stop sequence's own included; a store that answers still takes them.
  platform::stop_request::bound_exchanges(platform::stop_request::STOP_EXCHANGE_BOUND);
  log::SignalRecorder::install({SIGINT, SIGTERM}, true);
  _logger.critical("Running Evse process");
  {
    // Until the stop sequence has run, every wait of this thread (pauses, resets, the module's
    // exchanges) ends at a stop signal, which is then acted on at once.
    const platform::stop_request::Reader reads_the_stop;
    if (_start_up()) {
      while (true) {
        _check_signals();
        if (_stop_event.is_set()) {
          break;
        }
        _evse_iteration();
      }
    }
  }
  _finish();
  _logger.critical("Evse process finished");
  platform::stop_request::bound_exchanges({});
}

void Evse::_check_signals() {
  const unsigned long long pending = log::SignalRecorder::take();
  for (const int sig : {SIGINT, SIGTERM}) {
    if ((pending & (1ULL << sig)) != 0) {
      _signal_handler(sig);
    }
  }
}

void Evse::_signal_handler(int sig) {
  // The sequence's own exchanges (the output to 0 A, its last sample) run to their end.
  const platform::stop_request::Reader not_in_the_sequence(false);
  _logger.info("Received " + log::signal_name(sig) + ". Stopping process gracefully ...");
  _end_charge_for_the_stop();
  _stop_event.set();
  // Workers waiting for the module's frames end now rather than at their time-outs.
  if (_whitebeet) {
    _whitebeet->interrupt();
  }
  for (toolbox::ThreadEntry& entry : _threads.entries()) {
    if (entry.thread->has_stop()) {
      _logger.debug("Calling " + entry.thread->type_name() + " thread stop method ...");
      entry.thread->stop();
    }
  }
  for (toolbox::ThreadEntry& entry : _threads.entries()) {
    if (!entry.started) {
      continue;
    }
    _logger.debug("Waiting for " + entry.thread->type_name() + " to stop ...");
    entry.thread->join();
    _logger.debug(entry.thread->type_name() + " thread has stopped");
  }
  if (_whitebeet) {
    _whitebeet->stop();
  }
}

bool Evse::_start_up() {
  using Step = void (Evse::*)();
  static constexpr Step steps[] = {
      &Evse::_make_process_services,  &Evse::_make_charge,          &Evse::_initialize_framing,
      &Evse::_make_firmware_updater,  &Evse::_open_command_channel, &Evse::_make_workers,
      &Evse::_wait_firmware_loaded,   &Evse::_start_workers,        &Evse::_reset_devices_at_start,
      &Evse::_update_module_firmware, &Evse::_update_module_pib,    &Evse::_initialize_module,
      &Evse::_enter_first_state,
  };
  double retry_pause = STARTUP_RETRY_FIRST;
  for (const Step step : steps) {
    while (true) {
      _check_signals();
      if (_stop_event.is_set()) {
        return false;
      }
      try {
        (this->*step)();
        retry_pause = STARTUP_RETRY_FIRST;
        break;
      } catch (...) {
        // A step broken off by a stop signal did not fail: the stop is acted on next.
        if (!platform::stop_request::raised()) {
          _logger.exception("Unexpected VA virired error. " + current_error_text());
        }
      }
      _pause(retry_pause);
      retry_pause = std::min(retry_pause * 2, STARTUP_RETRY_MAX);
    }
  }
  return true;
}

// The services the states and workers take as single instances, made before the first thread of
// the process starts.
void Evse::_make_process_services() {
  config::ConfigHandler::instance();
  framing::MessageCounter::instance();
  authorization::Authorization::instance();
  ocpp16::OCPPAdapter::instance();
  ocpp16::BroadcastHandler::instance();
  cloudiot::Backlog::instance();
  PowerDerating::instance();
  system::Reboot::instance();
}

void Evse::_make_charge() {
  if (!_charge) {
    _charge = std::make_unique<Charge>(_conn_id);
  }
  if (!_output) {
    _output = std::make_unique<PowerOutput>(_spi_stm32, *_charge);
  }
  _close_dead_session();
}

// Before anything of this process writes the live record: what a predecessor's closed charges
// still owe is delivered from the connector's journal, and a session that a dead predecessor
// left open is closed and saved with what it had counted.
void Evse::_close_dead_session() {
  _deliveries.resume(*_charge, _conn_id);
  if (!_charge->take_over_live_record()) {
    return;
  }
  const std::string session = _charge->session_id().value_or("");
  const std::optional<UtcTime> start = _charge->charge_start();
  if (start && _deliveries.holds(session, format_utc(*start, Charge::_datetime_fmt()))) {
    // Closed by its process, which died before the stores took it: the journal's copy holds its
    // end. The first state's reset clears what was taken over.
    _logger.info("Session " + session + " was closed before its process ended");
    return;
  }
  std::string predecessor = "a charging process that ended";
  if (const std::optional<End>& dead = replaced()) {
    predecessor = "charging process " + std::to_string(dead->pid) + ", ended with exit code " +
                  std::to_string(dead->exit_code) + ",";
  }
  _close_taken_over_session(std::move(predecessor));
}

void Evse::_initialize_framing() {
  _whitebeet->initialize_framing();
}

void Evse::_make_firmware_updater() {
  if (!_firmware_updater) {
    _firmware_updater = std::make_unique<whitebeet::FirmwareUpdater>(
        _driver(), _stop_event, whitebeet::FirmwareUpdater::Settings{_firmware_dir});
  }
}

void Evse::_open_command_channel() {
  if (_command_listener) {
    return;
  }
  _command_listener.emplace(_ri_volatile.subscribe_in_thread(
      "evse_command_req-" + std::to_string(_conn_id),
      [this](const toolbox::Json& msg) { _process_command(msg); }));
  _command_listener->start();
}

// The workers in start order, each entered once (a retried step enters the rest), none with a
// stop of its own: all end on the process's stop event. The main loop keeps the views of
// "led_controller" and "emergency_stop".
void Evse::_make_workers() {
  comm_module::CommModule& wb = *_whitebeet;
  Charge& charge = *_charge;
  const auto missing = [this](std::string_view key) { return _threads.find(key) == nullptr; };
  if (missing("control_pilot")) {
    _threads.emplace<threads::ControlPilotThread>("control_pilot", false, wb, charge, _stop_event);
  }
  if (missing("charge_meter")) {
    _threads.emplace<threads::ChargeMeterThread>("charge_meter", false, wb, charge, _spi_stm32,
                                                 _stop_event);
  }
  if (missing("send_dc_parameters")) {
    _threads.emplace<threads::SendDCParametersThread>("send_dc_parameters", false, _conn_id, wb,
                                                      charge, *_output, _stop_event);
  }
  if (missing("led_controller")) {
    _led_controller =
        &_threads.emplace<threads::LedController>("led_controller", false, _conn_id, wb, _spi_stm32,
                                                  charge, _firmware_updater->status(), _stop_event);
  }
  if (missing("check_stop_conditions")) {
    _threads.emplace<threads::CheckStopConditionsThread>(
        "check_stop_conditions", false, wb, [this] { evse_stop(); }, _conn_id, _stop_event, charge);
  }
  if (missing("emergency_stop")) {
    _emergency = &_threads.emplace<threads::EmergencyStopThread>(
        "emergency_stop", false, _conn_id, wb, charge, _spi_stm32, *_output, _stop_event);
  }
  if (missing("message_process")) {
    _threads.emplace<threads::MessageProcessThread>("message_process", false, _conn_id, wb,
                                                    *_output, charge, _stop_event);
  }
}

void Evse::_wait_firmware_loaded() {
  _logger.info("Waiting for STM32 firmware check ...");
  while (!_spi_stm32.wait_firmware_loaded_for(FIRMWARE_WAIT_SLICE)) {
    _check_signals();
    if (_stop_event.is_set()) {
      return;
    }
  }
}

void Evse::_start_workers() {
  for (toolbox::ThreadEntry& entry : _threads.entries()) {
    if (entry.started) {
      continue;
    }
    _logger.debug("Starting " + entry.name + " thread");
    entry.thread->start();
    entry.started = true;
  }
}

void Evse::_reset_devices_at_start() {
  // What reaches the process before its devices are reset belongs to a session that the reset
  // ends (a dead predecessor's, after a restart).
  framing::MessageCounter::instance().end_session();
  try {
    _reset_devices(ResetType::HARD);
  } catch (...) {
    _close_held_session();  // the reset ends any output, whether or not the stage is ready
    throw;
  }
  _close_held_session();
}

void Evse::_update_module_firmware() {
  if (!_firmware_updater->update_required()) {
    return;
  }
  _firmware_updater->firmware_update();
  _whitebeet->hardware_reset();
  if (_firmware_updater->update_required()) {
    throw RuntimeError("Firmware update failed");
  }
}

void Evse::_update_module_pib() {
  whitebeet::PIBUpdater pib_updater(_driver(), whitebeet::PIBUpdater::Settings{_pib_dir});
  if (pib_updater.pib_update()) {
    _whitebeet->hardware_reset();
  }
}

void Evse::_initialize_module() {
  _whitebeet->initialize();
}

// The first state starts from what every return to idle leaves: no request, no record, no
// session counting messages.
void Evse::_enter_first_state() {
  _authorization.authorization_reset(_conn_id);
  _deliveries.binding_reset();
  _charge->reset();
  framing::MessageCounter::instance().end_session();
  _switch_to_idle();
}

// A stop during a session: the output goes to 0 A before the workers end, and a sample shows
// that to the record and to the car while the DC stream still runs, so that both counts end
// where the output did; then the charge is closed at once, so that its end reaches the OCPP
// client while the link is up. A silent stage is waited for no longer than the stop's patience
// from the signal's arrival, then held in reset; only when even that fails does the record
// count the output as last sampled until the close.
void Evse::_end_charge_for_the_stop() {
  if (!_output || !_actual_state || tstate() == "TIdle") {
    return;
  }
  const double patience =
      std::max(0.0, PowerOutput::STOP_ZERO_PATIENCE - platform::stop_request::raised_for());
  const bool zeroed = _output->stop_within("Stop of the charging process", patience);
  if (!_charge->charge_start() || _charge->closed()) {
    return;
  }
  _close_owed = false;
  if (zeroed) {
    // The zeros the stage took are the output's sample: a reading would wait for its turn on
    // the link behind every other thread's, which a stop after a silence cannot afford.
    _charge->count_sample(0.0, 0.0);
  } else {
    _logger.warning(
        "Closing the charge while the power stage still owes its zero: counted at its last "
        "sample's power until now");
    _charge->hold_sample();
  }
  try {
    close_charge(*_charge, _conn_id, _logger, nullptr, &_deliveries);
  } catch (...) {
    _logger.exception("Could not close the charge. " + current_error_text());
  }
}

void Evse::_finish() {
  // No process may end while the stage it drove can still drive its output: a zero it has not
  // taken (this session's, or one a dead predecessor left) ends in reset, whatever the state.
  if (_spi_stm32.zero_owed() && _spi_stm32.hold_in_reset()) {
    _logger.error(
        "The power stage has not taken its zero: held in reset, it drives no output until the "
        "next start");
  }
  _close_held_session();
  if (_actual_state && tstate() != "TIdle") {
    // A stop in the middle of a charge: the power stage is not left on its last set-points,
    // and the charge is closed as every end closes it, after the output is at rest. A stage
    // held in reset drives nothing, and one that still owes its zero is not tried again: no
    // further tries hold the stop.
    if (_spi_stm32.held_in_reset()) {
      _logger.info("The power stage is held in reset: no rest to bring it to");
    } else if (_spi_stm32.zero_owed()) {
      _logger.warning(
          "The power stage has not taken its zero: it is left owed to the supervisor and to the "
          "next start");
    } else {
      _output->rest("End of the charging process");
    }
    _close_open_charge("End of the charging process", false);
  }
  if (_command_listener) {
    _command_listener->stop();
    _command_listener->join();
  }
  if (_charge) {
    try {
      _charge->meter().flush();
    } catch (...) {
      _logger.exception("Could not flush the meter's pending energy. " + current_error_text());
    }
    // What the register lacks goes with the journal to the next process.
    _deliveries.keep_register(*_charge, _conn_id);
  }
  // A last try for what the stores have not taken; the live record of the current session
  // stays for the next process of the connector to close.
  _deliveries.last_try();
  if (_deliveries.pending()) {
    _logger.error(
        "The stores did not take every closed charge before the end of the process: the next "
        "start delivers it");
  }
}

whitebeet::Whitebeet& Evse::_driver() {
  auto* driver = dynamic_cast<whitebeet::Whitebeet*>(_whitebeet.get());
  if (driver == nullptr) {
    throw RuntimeError("The module updates need the module's own driver");
  }
  return *driver;
}

}  // namespace dcf::evse
