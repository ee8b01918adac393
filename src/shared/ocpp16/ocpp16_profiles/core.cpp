#include "ocpp16/ocpp16_profiles/core.hpp"

#include "ocpp16/charge_point.hpp"

namespace dcf::ocpp16 {

Core::Core(ChargePoint& chargepoint)
    : connector_status_manager(std::make_unique<ConnectorStatusManager>(chargepoint)),
      _cp(chargepoint) {}

void Core::configure() {
  meter_values_manager = std::make_unique<MeterValuesManager>(_cp);
}

}  // namespace dcf::ocpp16
