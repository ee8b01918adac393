// The driver's lifecycle: initialisation, the two resets, the stop of a running charge.
#include <cstdlib>
#include <string>

#include "platform/clock.hpp"
#include "platform/stop_request.hpp"
#include "src/evse/exceptions/exceptions.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"

namespace dcf::evse::whitebeet {
namespace {

constexpr double RESET_PULSE_S = 0.05;
constexpr double BOOT_WAIT_S = 2.0;
constexpr double SOFT_RESET_WAIT_S = 2.0;

}  // namespace

void Whitebeet::initialize() {
  if (flags.cp_started()) {
    controlPilotStop();
  }
  controlPilotSetMode(1);
  controlPilotSetDutyCycle(100);
  controlPilotStart();
  slac_set_validation_cfg(0);
  slacStart(1);
  flags.initialized(true);
}

void Whitebeet::software_reset() {
  _logger.info("Software resetting whitebeet ...");
  // The control pilot's watch asks nothing of a module whose services stop under it.
  flags.initialized(false);
  if (flags.cp_started()) {
    controlPilotStop();
  }
  if (flags.slac_started()) {
    slacStop();
  }
  if (flags.v2g_started()) {
    v2gEvseStopListen();
  }
  if (platform::stop_request::sleep(SOFT_RESET_WAIT_S)) {
    throw StopEvent("Stop during the software reset");
  }
  framing.clear_all_data_frames();
  flags.reset();
}

void Whitebeet::hardware_reset() {
  _logger.info("Hardware resetting whitebeet");
  {
    std::lock_guard guard(_reset_line_mutex);
    if (!_reset_line) {
      // Requested high, as the line idles, so that taking it makes no pulse.
      _reset_line = platform::request_output(_reset_gpio, true);
    }
    _reset_line->write(false);
    platform::clock().sleep(RESET_PULSE_S);
    _reset_line->write(true);
  }
  framing.clear_all_data_frames();
  flags.reset();
  if (platform::stop_request::sleep(BOOT_WAIT_S)) {
    throw StopEvent("Stop during the module's start after its reset");
  }
}

void Whitebeet::stop_ongoing_charge() {
  if (!flags.charge_started()) {
    _logger.debug("stop_ongoing_charge - Charge has not started yet. Skipping ...");
    return;
  }
  if (flags.charge_stopped()) {
    _logger.debug("stop_ongoing_charge - Charge has already stopped. Skipping ...");
    return;
  }
  _logger.warning("Stopping ongoing charge ...");
  const char* environment = std::getenv("environment");
  if (environment != nullptr && std::string(environment) == "emulator") {
    v2gEvseSendNotification(false, 20);
  } else {
    flags.status(EvseStatus::SHUTDOWN);
  }
}

}  // namespace dcf::evse::whitebeet
