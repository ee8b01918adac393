#include "src/evse/tstates/tidle.hpp"

#include <exception>
#include <optional>
#include <string>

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
  if (_deliveries != nullptr) {
    const bool kept = _deliveries->records_kept();
    if (_records_kept_shown != kept) {
      try {
        _charge.show_unavailable(kept ? std::nullopt
                                      : std::optional(_deliveries->records_not_kept_reason()));
        _records_kept_shown = kept;
      } catch (const std::exception& e) {
        _logger.error(std::string("The connector's availability is not shown: ") + e.what());
      }
    }
    if (!kept) {
      return;  // a charge begun now could not keep its records
    }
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
