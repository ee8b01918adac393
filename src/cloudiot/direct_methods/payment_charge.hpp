#pragma once

#include "cloudiot/direct_method.hpp"

namespace dcf::morlan::cloudiot {

// "start_payment_charge": in payment mode, binds a paid charge of "value" seconds to the
// connector's authorisation request; the payload is {"property": "duration", "value": <whole
// number>}. Refusals of the authorisation are answered 400 with their texts.
class StartPaymentChargeMethodHandler : public dcf::cloudiot::DirectMethod {
 public:
  StartPaymentChargeMethodHandler();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

// "end_payment_charge": records the end of the connector's paid charge; the payload is not read.
class EndPaymentChargeMethodHandler : public dcf::cloudiot::DirectMethod {
 public:
  EndPaymentChargeMethodHandler();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

}  // namespace dcf::morlan::cloudiot
