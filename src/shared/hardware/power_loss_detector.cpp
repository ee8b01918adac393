#include "hardware/power_loss_detector.hpp"

#include <chrono>

#include "hardware/board_properties.hpp"
#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "toolbox/errors.hpp"

namespace dcf::hardware {

PowerLossDetector::PowerLossDetector(std::string_view volatile_socket)
    : toolbox::StopEventThread("PowerLossDetector"),
      _power_loss_handler(volatile_socket),
      _gpio_pin(BoardProperties::get_power_loss_gpio_pin()) {}

PowerLossDetector::~PowerLossDetector() {
  if (is_alive()) {
    stop();
  }
  try {
    join();
  } catch (const std::exception&) {
    // never started
  }
}

void PowerLossDetector::run() {
  _log.info("Starting PowerLossDetector thread");
  try {
    _monitor.add_task(_TASK_NAME, 60);
  } catch (...) {
    _log.exception("Unexpected exception in power loss detector. " + current_error_text());
  }
  try {
    _do();
  } catch (const ArmException& e) {
    _log.critical(std::string("Could not arm power loss detection. ") + e.what());
  } catch (...) {
    _log.exception("Unexpected exception in power loss detector. " + current_error_text());
  }
  try {
    _monitor.remove_task(_TASK_NAME);
  } catch (...) {
    _log.exception("Unexpected exception in power loss detector. " + current_error_text());
  }
  _log.critical("Stopping PowerLossDetector thread");
}

std::unique_ptr<platform::GpioLine> PowerLossDetector::_gpio_setup() {
  return platform::request_input(*_gpio_pin, platform::GpioPull::up);
}

void PowerLossDetector::_do() {
  if (!_gpio_pin) {
    _log.warning("No GPIO pin configured. Not running power loss detection.");
    return;
  }
  // Released when the worker leaves, whichever way.
  const std::unique_ptr<platform::GpioLine> line = _gpio_setup();
  if (!line->read()) {
    throw ArmException(*_gpio_pin);
  }
  std::string last_error;  // a failure repeated pass after pass is logged once
  const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(_PASS_INTERVAL));
  while (!_stop_event.is_set()) {
    try {
      pass(!line->read());
      last_error.clear();
    } catch (...) {
      std::string text = current_error_text();
      if (text != last_error) {
        _log.exception("Unexpected exception in power loss detector. " + text);
        last_error = std::move(text);
      }
    }
    _stop_event.wait(pause);
  }
}

void PowerLossDetector::pass(bool power_lost) {
  const double now = platform::clock().monotonic();
  if (now > _next_keepalive) {
    _next_keepalive = now + _KEEPALIVE_INTERVAL;
    _monitor.keepalive(_TASK_NAME);
  }
  if (_power_lost == power_lost) {
    return;
  }
  _power_loss_handler.register_power_lost_change(power_lost);
  if (power_lost) {
    _error_handler.add_error(error_reporting::ErrorCode::POWER_LOSS, "Power loss detected.");
  } else {
    _error_handler.resolve_error(error_reporting::ErrorCode::POWER_LOSS);
  }
  _power_lost = power_lost;
}

}  // namespace dcf::hardware
