#include "src/evse/tstates/t34.hpp"

#include "src/evse/exceptions.hpp"
#include "src/evse/whitebeet/codec.hpp"

namespace dcf::evse::tstates {

T34::T34(const StateArgs& args) : TBase(args, NAME) {
  _wb.controlPilotSetDutyCycle(0);
}

void T34::_do() {
  if (_spi_stm32.get_state() != 34) {
    _logger.debug("Waiting STM32 to be in t34");
    return;
  }
  if (!_alarms || _alarms->empty()) {
    _alarms = _spi_stm32.get_alarms();
    if (!_alarms->empty()) {
      _logger.warning("Alarms: " + morlan::stm32::alarms_repr(*_alarms));
      for (const auto& alarm : *_alarms) {
        // The power stage serves every connector: the emergency branch of each one reads the
        // same alarm, and it is recorded once.
        _error_handler.add_error_unless_open(error_reporting::ErrorCode::STM32_ALARM,
                                             std::string(utils::enum_name(alarm.alarm_type())) +
                                                 "-" + std::string(alarm.alarm_name()));
      }
    }
  }
  if (_spi_stm32.poll_interruption()) {
    _logger.debug("Waiting for STM32 to clear interrupt GPIO");
    return;
  }
  _error_handler.resolve_error(error_reporting::ErrorCode::STM32_ALARM);
  throw EndOfCharge("EVSE emergency stop completed");
}

}  // namespace dcf::evse::tstates
