#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/stop_request.hpp"
#include "src/evse/charge_close.hpp"
#include "src/evse/evse.hpp"
#include "src/evse/exceptions.hpp"
#include "src/evse/framing/message_counter.hpp"
#include "src/stm32/stm32.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/timeit.hpp"

namespace dcf::evse {

void Evse::_evse_iteration() {
  const toolbox::ScopedTimer timer("_evse_iteration", &_logger);
  try {
    _evse_step();
  } catch (...) {
    _pause(ITERATION_PAUSE);
    throw;
  }
  _pause(ITERATION_PAUSE);
}

void Evse::_evse_step() {
  if (_idle_return_owed) {
    if (platform::clock().monotonic() >= _idle_return_at) {
      _return_to_idle(ResetType::HARD);
    }
    return;
  }
  _deliveries.retry();
  _close_owed_charge();
  try {
    const std::optional<threads::EmergencyType> emergency =
        _emergency ? _emergency->detected_emergency() : std::nullopt;
    if (emergency) {
      if (*emergency == threads::EmergencyType::EV) {
        _logger.warning("EV emergency detected");
        _switch_to_state(tstates::get_state_class(std::string_view("T18")));
      } else if (*emergency == threads::EmergencyType::EVSE) {
        _logger.warning("EVSE emergency detected");
        _switch_to_state(tstates::get_state_class(std::string_view("T26")));
      }
      _emergency->reset();
    } else if (_stop_before_charging.exchange(false, std::memory_order_acq_rel) &&
               _end_session_before_charging()) {
      // switched to the session's end
    } else if (_actual_state->name() != _actual_state->next_state()) {
      _switch_to_state(tstates::get_state_class(std::string_view(_actual_state->next_state())));
    }
    _actual_state->step();
  } catch (const EndOfCharge& e) {
    _logger.info(std::string("Restarting charge. ") + e.what());
    _return_to_idle(ResetType::SOFT);
  } catch (const ChargeError& e) {
    _logger.error(std::string("VA virired error. ") + e.what());
    _return_to_idle(ResetType::HARD);
  } catch (const StopEvent& e) {
    // The process's own stop, not a fault of the charge.
    _logger.info(std::string("Stopping VA virired. ") + e.what());
  } catch (const morlan::stm32::SpiException& e) {
    if (_broken_off_by_stop()) {
      return;
    }
    // The power stage silent in a session: its emergency, as the watch would name it a moment
    // later, had the return to idle not stopped the output first. The next pass enters it.
    if (_emergency &&
        (_emergency->name_power_stage_failure() || _emergency->detected_emergency())) {
      _logger.error(std::string("Power stage exchange failed. ") + e.what());
      return;
    }
    _logger.exception("Unexpected VA virired error. " + current_error_text());
    _return_to_idle(ResetType::HARD);
  } catch (...) {
    if (_broken_off_by_stop()) {
      return;
    }
    // Whatever else a state throws: the main loop must not end with it.
    _logger.exception("Unexpected VA virired error. " + current_error_text());
    _return_to_idle(ResetType::HARD);
  }
}

bool Evse::_broken_off_by_stop() {
  if (!platform::stop_request::raised()) {
    return false;
  }
  // Broken off by a stop signal, which the pause after the step acts on.
  _logger.info("Stopping VA virired. " + current_error_text());
  return true;
}

void Evse::_switch_to_state(const tstates::StateClass& state_class) {
  _logger.info("Switching to state " + std::string(state_class.name));
  if (_emergency) {
    _emergency->set_current_state(state_class.name);
  }
  // Before the state's own work: from here on the car's targets count only in its demand, and
  // a car's session counts its messages from the idle connector's hand-over to the SLAC state.
  _output->demand_phase(_in_car_demand(state_class.name));
  if (state_class.name == "T0") {
    framing::MessageCounter::instance().begin_session();
  }
  _actual_state = state_class.make({*_whitebeet, _spi_stm32, *_output, *_charge, _conn_id,
                                    &_pause_check, &_deliveries, &_close_owed});
  _state_class.store(&state_class, std::memory_order_release);
}

void Evse::_goto_initial_state(ResetType reset_type) {
  _logger.info("Going to initial state. reset_type: " + reset_type_name(reset_type));
  // First: what the module still sends of the ended session, until its reset is done and while
  // the connector is idle, acts on nothing of the next one and counts for no session.
  framing::MessageCounter::instance().end_session();
  // A session ended in order (the soft return) runs no more, also when the module never said so
  // (a car the station gave up): the watches judge no link of it while the record and the module
  // are reset. After a fault (the hard return) they go on judging, so that a link still silent
  // is named.
  if (reset_type == ResetType::SOFT) {
    _wb_flags->session_started(false);
  }
  // A charge left open (its state failed before it closed it, or its close waits for the stage's
  // zero) is closed before the reset clears the record.
  _close_open_charge("Return to idle");
  _authorization.authorization_reset(_conn_id);
  _deliveries.binding_reset();
  _charge->reset();
  _reset_devices(reset_type);
  if (_led_controller) {
    _led_controller->reset_cache();
  }
  if (!_wb_flags->initialized()) {
    _whitebeet->initialize();
  }
  _switch_to_idle();
}

void Evse::_switch_to_idle() {
  _stop_before_charging.store(false, std::memory_order_release);
  if (_emergency) {
    _emergency->reset();
  }
  _switch_to_state(tstates::get_state_class(std::string_view("TIdle")));
}

void Evse::_close_owed_charge() {
  if (!_close_owed || _spi_stm32.zero_owed()) {
    return;
  }
  _close_owed = false;
  try {
    close_charge(*_charge, _conn_id, _logger, &_spi_stm32, &_deliveries);
  } catch (...) {
    _logger.exception("Could not close the charge. " + current_error_text());
  }
}

void Evse::_close_open_charge(std::string_view why, bool zero) {
  _close_owed = false;
  if (!_charge->charge_start() || _charge->closed()) {
    return;
  }
  // At 0 A first: the count ends where the output does.
  if (zero) {
    _output->stop(why);
  }
  const bool zero_owed = _spi_stm32.zero_owed();
  const bool in_reset = _spi_stm32.held_in_reset();
  if (zero_owed) {
    _logger.warning(
        "Closing the charge while the power stage still owes its zero: counted at "
        "its last sample's power until now");
    _charge->hold_sample();
  } else if (in_reset) {
    _charge->count_sample(0.0, 0.0);  // the output ended with the reset
  }
  try {
    // A silent stage, or one in reset, gives no last reading: the sample above ends the count.
    close_charge(*_charge, _conn_id, _logger, zero_owed || in_reset ? nullptr : &_spi_stm32,
                 &_deliveries);
  } catch (...) {
    _logger.exception("Could not close the charge. " + current_error_text());
  }
}

bool Evse::_end_session_before_charging() {
  const std::string_view state = tstate();
  if (_wb_flags->charge_started()) {
    _logger.warning("Stop command: the charge has started meanwhile. Stopping it");
    evse_stop();
    return false;
  }
  if (!_before_charging(state)) {
    _logger.info("Stop command: the session has ended meanwhile");
    return false;
  }
  _logger.warning("Stop command in state " + std::string(state) +
                  ": ending the session before any power flows");
  // The car's session stop is then no emergency, and no late target of the car is followed.
  _wb_flags->charge_stopped(true);
  _output->rest("Stop before charging");
  bool car_told = false;
  if (_wb_flags->session_started()) {
    try {
      _whitebeet->v2gEvseStopCharging();
      car_told = true;
    } catch (...) {
      _logger.error("The car could not be told of the stop. " + current_error_text());
    }
  }
  if (_charge->charge_start()) {
    close_charge(*_charge, _conn_id, _logger, &_spi_stm32, &_deliveries);
  }
  // The car's session stop, then its unplug; without a session to stop, the unplug.
  _switch_to_state(tstates::get_state_class(std::string_view(car_told ? "T16" : "T17")));
  return true;
}

void Evse::_return_to_idle(ResetType reset_type) {
  // Before the reset drops the session's card binding, which its end message names.
  _deliveries.retry(true);
  try {
    _goto_initial_state(reset_type);
    _idle_return_owed = false;
    _idle_return_pause = IDLE_RETURN_FIRST_PAUSE;
    return;
  } catch (const StopEvent& e) {
    // The process's own stop, as on the step's road: not a fault.
    _logger.info(std::string("Stopping VA virired. ") + e.what());
    _idle_return_owed = false;
    return;
  } catch (const RebootTimeout& e) {
    _logger.error(std::string("Error rebooting STM32. ") + e.what());
  } catch (...) {
    if (_broken_off_by_stop()) {
      _idle_return_owed = false;
      return;
    }
    _logger.exception("Unexpected VA virired error. " + current_error_text());
  }
  _idle_return_owed = !_stop_event.is_set();
  if (_idle_return_owed) {
    // A store or device that keeps failing is not reset ten times a second.
    _idle_return_at = platform::clock().monotonic() + _idle_return_pause;
    _logger.warning("Returning to idle again in " + toolbox::format_float(_idle_return_pause) +
                    " s");
    _idle_return_pause = std::min(_idle_return_pause * 2, IDLE_RETURN_LONGEST_PAUSE);
  }
}

void Evse::_pause(double seconds) {
  double left = seconds;
  while (true) {
    _check_signals();
    if (_stop_event.is_set() || left <= 1e-9) {
      return;
    }
    const double slice = std::min(left, PAUSE_SLICE);
    platform::stop_request::sleep(slice);
    left -= slice;
  }
}

}  // namespace dcf::evse
