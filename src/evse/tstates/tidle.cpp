#include "src/evse/tstates/tidle.hpp"

#include "ocpp16/adapters/ocpp_adapter.hpp"
#include "system/reboot.hpp"
#include "toolbox/truthy.hpp"

namespace dcf::evse::tstates {

TIdle::TIdle(const StateArgs& args) : TBase(args, NAME) {
  ocpp16::OCPPAdapter::instance().car_disconnected(_conn_id);
}

void TIdle::_do() {
  if (toolbox::truthy(_ch.get_config("BASIC", "locked", _conn_id))) {
    _logger.debug("Charger locked");
    return;
  }
  if (!_auth_req) {
    _auth_req = _authorization.create_authorization_request(_conn_id);
  }
  const auto cp_state = _charge.get_cp_state();
  if (!cp_state || *cp_state == utils::ControlPilotState::A) {
    _logger.info("Wait until an EV connects ...");
    return;
  }
  if (*cp_state != utils::ControlPilotState::B) {
    _logger.warning("CP in wrong state: " + std::string(utils::enum_name(*cp_state)));
    return;
  }
  _logger.info("EV connected");
  if (system::Reboot::instance().reboot_in_progress()) {
    _logger.warning("Reboot in progress. Can not start charge.");
    return;
  }
  _spi_stm32.set_state(0);
  _next_state = "T0";
}

}  // namespace dcf::evse::tstates
