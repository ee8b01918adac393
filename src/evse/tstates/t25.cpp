#include "src/evse/tstates/t25.hpp"

#include "src/evse/exceptions.hpp"
#include "src/evse/whitebeet/codec.hpp"
#include "src/stm32/stm32.hpp"

namespace dcf::evse::tstates {

void T25::_do() {
  _wb.controlPilotSetDutyCycle(100);
  pause(5);
  try {
    _spi_stm32.wait_for_state(25);
  } catch (const morlan::stm32::Stm32Timeout& e) {
    _logger.error(e.what());
  }
  throw EndOfCharge("EV emergency stop completed");
}

}  // namespace dcf::evse::tstates
