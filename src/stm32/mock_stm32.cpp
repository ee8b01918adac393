#include "src/stm32/mock_stm32.hpp"

#include <fmt/format.h>

#include "config/handler.hpp"
#include "log/log_handler.hpp"

namespace dcf::morlan::stm32 {

MockSpiStm32::MockSpiStm32()
    : _logger(dcf::log::LogHandler::instance().get_logger("MockSpiStm32")) {
  const auto record =
      dcf::config::ConfigHandler::instance().get_static_config("INTERNAL", "stm32_gpio");
  const auto found = record.find("int");
  if (found == record.end() || !found->is_number_integer()) {
    throw dcf::KeyError("int");
  }
  _int_gpio = found->get<int>();
  _int_line = platform::request_input(_int_gpio, platform::GpioPull::up);
}

bool MockSpiStm32::set_voltage(double voltage) {
  _voltage = voltage;
  return true;
}

bool MockSpiStm32::set_current(double current) {
  _current = current;
  return true;
}

bool MockSpiStm32::set_state(int t) {
  _logger.debug("Setting STM32 timing to " + std::to_string(t));
  switch (t) {
    case 2:
      _state = 4;
      break;
    case 11:
      _state = 13;
      break;
    case 26:
      _state = 34;
      break;
    default:
      _state = t;
  }
  return true;
}

std::optional<int> MockSpiStm32::get_state() {
  const int state = _state.load();
  _logger.debug("Getting state from STM32 -> " + std::to_string(state));
  return state;
}

std::vector<ParsedAlarm> MockSpiStm32::get_alarms() {
  _logger.debug("Getting alarms from STM32");
  return {};
}

bool MockSpiStm32::set_led(LedColor color, LedPattern pattern, int arg) {
  _logger.info(fmt::format("Setting LED's {} - {} - {}", utils::to_repr(color),
                           utils::to_repr(pattern), arg));
  return true;
}

}  // namespace dcf::morlan::stm32
