#include "src/evse/tstates/t0.hpp"

#include "ocpp16/adapters/ocpp_adapter.hpp"
#include "src/evse/exceptions.hpp"
#include "src/evse/whitebeet/codec.hpp"
#include "src/evse/whitebeet/enums.hpp"

namespace dcf::evse::tstates {

using whitebeet::SLACState;

T0::T0(const StateArgs& args) : TBase(args, NAME) {}

void T0::_do() {
  if (!_slac_completed) {
    _slac_match_process();
    return;
  }
  if (!car_connected_handled) {
    if (const auto evcc_id = _charge.evcc_id()) {
      car_connected_handled = true;
      ocpp16::OCPPAdapter::instance().car_connected(_conn_id, *evcc_id);
    }
  }
  if (v2g_count(0x82) != 0) {
    _authorization_process();
  }
  const auto soc = _charge.soc();
  const int max_soc = _charge.max_soc();
  if (soc && *soc >= max_soc) {
    _logger.info("Current SOC " + std::to_string(*soc) + "% >= max SOC " + std::to_string(max_soc) +
                 "%. Charge will not start.");
    return;
  }
  if (v2g_count(0x84) != 0) {
    _spi_stm32.wait_for_state(1);
    _next_state = "T1";
  }
}

void T0::_slac_match_process() {
  switch (_wb.slac_get_state()) {
    case SLACState::STARTED_BUT_NOT_RUNNING:
      _wb.slacStartMatching();
      break;
    case SLACState::RUNNING:
      if (!_high_level_comm) {
        pause(1.5);
        _wb.controlPilotSetDutyCycle(5);
        _high_level_comm = true;
      }
      break;
    case SLACState::READY:
      _logger.info("SLAC completed successfully");
      _slac_completed = true;
      _handle_slac_success();
      break;
    case SLACState::FAILURE:
      _logger.warning("SLAC matching failure. Reporting ...");
      _error_handler.add_error(error_reporting::ErrorCode::SLAC, "SLAC failed");
      _wb.controlPilotSetDutyCycle(0);
      pause(5);
      throw EndOfCharge("SLAC failure");
    default:
      break;
  }
}

void T0::_authorization_process() {
  if (_authorization_status) {
    return;
  }
  if (_authorization.is_authorized(_conn_id)) {
    _logger.info("Charge has been authorized");
    _wb.v2gEvseSetAuthorizationStatus(true);
    _authorization_status = true;
  } else {
    _logger.info("Waiting charge authorization ...");
  }
}

}  // namespace dcf::evse::tstates
