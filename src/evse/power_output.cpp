#include "src/evse/power_output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "log/log_handler.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse {

PowerOutput::PowerOutput(morlan::stm32::PowerStage& spi_stm32, Charge& charge)
    : _logger(log::LogHandler::instance().get_logger("PowerOutput")),
      _spi_stm32(spi_stm32),
      _charge(charge) {}

std::optional<PowerOutput::Sent> PowerOutput::follow(Number target_voltage, Number target_current) {
  std::lock_guard hold(_send_mutex);
  if (stopped()) {
    return std::nullopt;
  }
  _charge.setEvTargetVoltage(target_voltage);
  _charge.setEvTargetCurrent(target_current);
  const double voltage = _charge.ev_target_voltage().value();
  const double present = _charge.evse_present_voltage();
  // Before the first measurement the output is heading for the target: the power limit holds
  // there from the first set-point on.
  const Charge::OutputLimits limits = _charge.output_limits(present > 0.0 ? present : voltage);
  const double current = std::min(_charge.ev_target_current().value(), limits.current.value());
  _spi_stm32.set_voltage(voltage);
  _spi_stm32.set_current(current);
  return Sent{voltage, current, present, limits};
}

bool PowerOutput::stop(std::string_view why) noexcept {
  _stopped.store(true, std::memory_order_release);
  std::lock_guard hold(_send_mutex);
  const bool current = send_zero(&morlan::stm32::PowerStage::set_current, "current", why);
  const bool voltage = send_zero(&morlan::stm32::PowerStage::set_voltage, "voltage", why);
  return current && voltage;
}

bool PowerOutput::send_zero(bool (morlan::stm32::PowerStage::*set)(double), const char* what,
                            std::string_view why) {
  std::string failure;
  for (int attempt = 1; attempt <= ZERO_ATTEMPTS; ++attempt) {
    try {
      if ((_spi_stm32.*set)(0.0)) {
        return true;
      }
      failure = "Not acknowledged";
    } catch (...) {
      failure = current_error_text();
    }
    _logger.warning(fmt::format("{}: {} set-point 0 failed (attempt {}/{}). {}", why, what, attempt,
                                ZERO_ATTEMPTS, failure));
  }
  _logger.error(fmt::format("{}: the power stage's {} set-point stays unacknowledged", why, what));
  return false;
}

}  // namespace dcf::evse
