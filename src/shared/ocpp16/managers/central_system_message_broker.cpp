#include "ocpp16/managers/central_system_message_broker.hpp"

#include <string>

#include "ocpp16/charge_point.hpp"

namespace dcf::ocpp16 {

CentralSystemMessageBroker::CentralSystemMessageBroker(ChargePoint& chargepoint)
    : msg_out(chargepoint.rdis_sock),
      _cp(chargepoint),
      _log(log::get_logger("OCPP_CentralSystemMessageBroker")) {}

void CentralSystemMessageBroker::process_call_oneshot(const OutboundPayload& request,
                                                      std::optional<std::int64_t> connector_id) {
  if (_log.is_enabled_for(log::DEBUG)) {
    _log.debug("process_call_oneshot| enqueues message: " + outbound_payload_repr(request) +
               " for connector: " + (connector_id ? std::to_string(*connector_id) : "None"));
  }
  msg_out.enqueue(request, connector_id, false);
}

}  // namespace dcf::ocpp16
