#include <functional>
#include <string>
#include <thread>

#include "platform/clock.hpp"
#include "platform/stop_request.hpp"
#include "platform/thread_name.hpp"
#include "src/evse/evse.hpp"
#include "src/evse/exceptions/exceptions.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse {

void Evse::_reset_devices(ResetType reset_type) {
  if (reset_type != ResetType::SOFT && reset_type != ResetType::HARD) {
    throw ValueError("Invalid reset type: " + reset_type_name(reset_type));
  }
  // Whatever the output was left on, it is at 0 A before the reset's state codes.
  _output->stop("Reset type " + reset_type_name(reset_type));
  std::function<void()> wb_reset;
  std::function<void()> stm_reset;
  switch (reset_type) {
    case ResetType::SOFT:
      _whitebeet->software_reset();
      _spi_stm32.set_state(STM_IDLE_STATE);
      wb_reset = [this] { _whitebeet->software_reset(); };
      stm_reset = [this] { _spi_stm32.set_state(STM_IDLE_STATE); };
      break;
    case ResetType::HARD:
      wb_reset = [this] { _whitebeet->hardware_reset(); };
      stm_reset = [this] { _spi_stm32.hardware_reset(); };
      break;
    default:
      throw ValueError("Invalid reset type: " + reset_type_name(reset_type));
  }
  // A failure ends its own thread only, whatever was thrown; the reset goes on to the wait.
  const auto guarded = [this](const std::function<void()>& reset, const char* device,
                              const char* thread_name) {
    platform::name_this_thread(thread_name);
    // As the main loop's own waits, the reset ends at a stop signal.
    const platform::stop_request::Reader reads_the_stop;
    try {
      reset();
    } catch (const StopEvent&) {
      _logger.info(std::string("Reset of the ") + device + " broken off by the stop");
    } catch (...) {
      _logger.exception(std::string("Reset of the ") + device + " failed. " + current_error_text());
    }
  };
  {
    // Joined when the block ends, also when the second thread cannot be started.
    std::jthread wb_thread(guarded, std::cref(wb_reset), "communication module", "reset-module");
    std::jthread stm_thread(guarded, std::cref(stm_reset), "power stage", "reset-stage");
  }

  const double start_reboot = platform::clock().monotonic();
  while (!_stop_event.is_set()) {
    if (platform::clock().monotonic() - start_reboot > STM_REBOOT_TIMEOUT) {
      throw RebootTimeout("STM32 is not ready after 15 seconds");
    }
    if (_spi_stm32.poll_ready()) {
      _output->rearm();
      return;
    }
    _logger.debug("Waiting for STM32 to be ready ...");
    _pause(STM_READY_POLL);
  }
  throw StopEvent("Stop of the charging process during the reset of the devices");
}

}  // namespace dcf::evse
