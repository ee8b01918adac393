// The work of each command, run in the charging process against the process object.
#include <string>

#include "src/evse/api/commands/evse_command.hpp"
#include "src/evse/evse.hpp"

namespace dcf::evse::api {

using toolbox::Json;

Json StopCommand::_do(Evse& evse) {
  switch (evse.stop_on_command()) {
    case Evse::StopOutcome::charge_stopping:
      return "Charge stopping";
    case Evse::StopOutcome::session_ending:
      return "Session stopped before charging";
    case Evse::StopOutcome::nothing:
      break;
  }
  throw CommandRefused("Nothing to stop in state " + std::string(evse.tstate()));
}

Json GetChargerState::_do(Evse& evse) {
  // One read serves the line and the result, so both name the same state.
  std::string state(evse.tstate());
  _logger.debug("GetChargerState returns: " + state);
  return state;
}

Json IsIdle::_do(Evse& evse) {
  return evse.tstate() == "TIdle";
}

}  // namespace dcf::evse::api
