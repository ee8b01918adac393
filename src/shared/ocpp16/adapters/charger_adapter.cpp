#include "ocpp16/adapters/charger_adapter.hpp"

namespace dcf::ocpp16 {

using S = ConnectorState;

std::vector<ConnectorState> available_states() {
  return {S::available, S::connected, S::preparing, S::charging, S::finishing};
}

std::vector<ConnectorState> unavailable_states() {
  return {S::unavailable, S::faulted, S::unknown};
}

std::vector<ConnectorState> free_states() {
  return {S::available, S::connected, S::preparing};
}

std::vector<ConnectorState> can_start_charge_states() {
  return {S::available, S::connected, S::preparing, S::finishing, S::reserved};
}

}  // namespace dcf::ocpp16
