#include "src/evse/power_output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse {
namespace {

// s between two rounds of the zeros at the stop.
constexpr double ZERO_RETRY_PAUSE = 0.02;

}  // namespace

PowerOutput::PowerOutput(morlan::stm32::PowerStage& spi_stm32, Charge& charge)
    : _logger(log::LogHandler::instance().get_logger("PowerOutput")),
      _spi_stm32(spi_stm32),
      _charge(charge) {}

std::optional<PowerOutput::Sent> PowerOutput::follow(Number target_voltage, Number target_current) {
  if (stopped()) {
    return std::nullopt;
  }
  if (!_in_demand.load(std::memory_order_acquire) || !_charge.charge_start() ||
      _charge.charge_end()) {
    std::lock_guard hold(_send_mutex);
    if (stopped()) {
      return std::nullopt;
    }
    if (!_refusal_logged.exchange(true, std::memory_order_acq_rel)) {
      _logger.warning(
          "The car's targets outside its demand or without an open charge: output at "
          "0 A");
    }
    const morlan::stm32::CommandsTogether together(_spi_stm32);
    _sent_current = 0.0;
    _spi_stm32.set_current(0.0);
    _spi_stm32.set_voltage(0.0);
    return std::nullopt;
  }
  {
    std::lock_guard stamps(_bounds_mutex);
    if (_demand_seen) {
      _demand_seen = platform::clock().monotonic();
    }
  }
  // Before the turn on the link: a stop waits for a send under way, never for the record's store.
  _charge.setEvTargetVoltage(target_voltage);
  _charge.setEvTargetCurrent(target_current);
  std::lock_guard hold(_send_mutex);
  if (stopped()) {
    return std::nullopt;
  }
  const double voltage = _charge.ev_target_voltage().value();
  const double present = _charge.evse_present_voltage();
  // Before the first measurement the output is heading for the target: the power limit holds
  // there from the first set-point on.
  const Charge::OutputLimits limits = _charge.output_limits(present > 0.0 ? present : voltage);
  const double current = std::min(_charge.ev_target_current().value(), limits.current.value());
  bool stepped = false;
  {
    const morlan::stm32::CommandsTogether together(_spi_stm32);
    // A stop latched while these waited for their turn on the link: its zeros go next, and
    // nothing of these.
    if (stopped()) {
      return std::nullopt;
    }
    _spi_stm32.set_voltage(voltage);
    stepped = _spi_stm32.set_current(current) && current != _sent_current;
  }
  if (stepped) {
    // The stage drives the current it took from now on: counted from here, not from the next
    // reading, so that a step of the output (the start of the energy transfer) is billed as it
    // flowed.
    _sent_current = current;
    _charge.count_sample(present > 0.0 ? present : voltage, current);
  }
  return Sent{voltage, current, present, limits};
}

bool PowerOutput::stop(std::string_view why) noexcept {
  _stopped.store(true, std::memory_order_release);
  std::lock_guard hold(_send_mutex);
  _sent_current = 0.0;
  const bool zeroed = morlan::stm32::zero_set_points(_spi_stm32, _logger, why);
  if (zeroed) {
    _charge.output_zeroed();
  }
  return zeroed;
}

bool PowerOutput::stop_within(std::string_view why, double patience) noexcept {
  _stopped.store(true, std::memory_order_release);
  std::lock_guard hold(_send_mutex);
  _sent_current = 0.0;
  auto& clock = platform::clock();
  const double until = clock.monotonic() + patience;
  std::string failure;
  for (;;) {
    if (_spi_stm32.held_in_reset()) {
      _charge.output_zeroed();
      return true;
    }
    bool taken = false;
    try {
      // Both each time: a zero that a reply after a silence may not have carried is owed, and
      // goes with the stage's next answer.
      const bool current = _spi_stm32.set_current(0.0);
      const bool voltage = _spi_stm32.set_voltage(0.0);
      taken = current && voltage && !_spi_stm32.zero_owed();
      failure = "Not acknowledged";
    } catch (...) {
      failure = current_error_text();
    }
    if (taken) {
      _charge.output_zeroed();
      return true;
    }
    if (clock.monotonic() >= until) {
      break;
    }
    // An exchange that failed at once (a link gone) is not tried again at once.
    clock.sleep(ZERO_RETRY_PAUSE);
  }
  // The last owner of the output: in reset the board drives none, whatever it did not take.
  const bool held = _spi_stm32.hold_in_reset();
  try {
    if (held) {
      _logger.error(fmt::format(
          "{}: the power stage has not taken its zero within {} s: held in reset, it drives no "
          "output until the next start. {}",
          why, toolbox::format_float(patience), failure));
    } else {
      _logger.error(
          fmt::format("{}: the power stage has not taken its zero within {} s, it stays owed. {}",
                      why, toolbox::format_float(patience), failure));
    }
  } catch (...) {
  }
  if (held) {
    _charge.output_zeroed();
  }
  return held;
}

void PowerOutput::demand_phase(bool in_demand) {
  if (_in_demand.exchange(in_demand, std::memory_order_acq_rel) != in_demand) {
    _refusal_logged.store(false, std::memory_order_release);
  }
}

void PowerOutput::stop_due(double now) {
  std::lock_guard stamps(_bounds_mutex);
  if (!_stop_due) {
    _stop_due = now + CAR_STOP_GRACE;
  }
}

void PowerOutput::demand_expected(double now) {
  std::lock_guard stamps(_bounds_mutex);
  _demand_seen = now;
}

PowerOutput::Lapse PowerOutput::watch(double now) noexcept {
  if (stopped()) {
    return Lapse::none;
  }
  Lapse lapse = Lapse::none;
  {
    std::lock_guard stamps(_bounds_mutex);
    if (_stop_due && now >= *_stop_due) {
      lapse = Lapse::stop_overdue;
    } else if (_demand_seen && now - *_demand_seen > DEMAND_SILENCE) {
      lapse = Lapse::demand_silent;
    }
  }
  if (lapse == Lapse::none) {
    return lapse;
  }
  // The texts name the bounds.
  static_assert(CAR_STOP_GRACE == 0.5 && DEMAND_SILENCE == 0.5);
  const std::string_view why = lapse == Lapse::stop_overdue
                                   ? "The car did not stop within 0.5 s of the station's stop"
                                   : "No current demand of the car for 0.5 s";
  try {
    _logger.warning(std::string(why) + ": output to 0 A");
  } catch (...) {  // a failed log line never holds the zeros back
  }
  stop(why);
  if (lapse == Lapse::demand_silent) {
    _car_silent.store(true, std::memory_order_release);
  }
  return lapse;
}

void PowerOutput::rearm() {
  {
    std::lock_guard stamps(_bounds_mutex);
    _stop_due.reset();
    _demand_seen.reset();
  }
  _car_silent.store(false, std::memory_order_release);
  _stopped.store(false, std::memory_order_release);
}

bool PowerOutput::rest(std::string_view why) noexcept {
  _stopped.store(true, std::memory_order_release);
  std::lock_guard hold(_send_mutex);
  _sent_current = 0.0;
  const bool rested = morlan::stm32::bring_to_rest(_spi_stm32, _logger, why);
  if (rested) {
    _charge.output_zeroed();
  }
  return rested;
}

}  // namespace dcf::evse
