#include "src/evse/tstates/t17.hpp"

#include "platform/clock.hpp"
#include "src/evse/exceptions.hpp"
#include "src/evse/whitebeet/codec.hpp"

namespace dcf::evse::tstates {

T17::T17(const StateArgs& args) : TBase(args, NAME), _end(platform::clock().monotonic() + 5) {}

void T17::_do() {
  const auto cp_state = _charge.get_cp_state();
  if (cp_state == utils::ControlPilotState::A) {
    throw EndOfCharge("Normal charge completed");
  }
  if (cp_state == utils::ControlPilotState::B) {
    _logger.info("Waiting control pilot state A ...");
  } else {
    _logger.error("Invalid CP state " +
                  std::string(cp_state ? utils::enum_name(*cp_state) : "None"));
  }
  if (!_dc_changed && platform::clock().monotonic() > _end) {
    _wb.controlPilotSetDutyCycle(100);
    _dc_changed = true;
  }
}

}  // namespace dcf::evse::tstates
