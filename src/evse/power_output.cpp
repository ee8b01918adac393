#include "src/evse/power_output.hpp"

#include <algorithm>
#include <string>

#include "log/log_handler.hpp"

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
  {
    const morlan::stm32::CommandsTogether together(_spi_stm32);
    _spi_stm32.set_voltage(voltage);
    _spi_stm32.set_current(current);
  }
  return Sent{voltage, current, present, limits};
}

bool PowerOutput::stop(std::string_view why) noexcept {
  _stopped.store(true, std::memory_order_release);
  std::lock_guard hold(_send_mutex);
  return morlan::stm32::zero_set_points(_spi_stm32, _logger, why);
}

bool PowerOutput::rest(std::string_view why) noexcept {
  _stopped.store(true, std::memory_order_release);
  std::lock_guard hold(_send_mutex);
  return morlan::stm32::bring_to_rest(_spi_stm32, _logger, why);
}

}  // namespace dcf::evse
