#pragma once

#include "cloudiot/direct_method.hpp"

namespace dcf::morlan::cloudiot {

// "currentcharge": the connector's live charge values, ten members in a fixed order, from the
// live charge record and the meter. Reads only.
class CurrentChargeMethodHandler : public dcf::cloudiot::DirectMethod {
 public:
  CurrentChargeMethodHandler();

  // The answer's payload from a live charge record and the measures (kW, one total power);
  // a member missing from the record reads as 0. A value that does not convert raises.
  static toolbox::Json charge_values(const toolbox::Json& charge_data,
                                     const toolbox::Json& measures);

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

// "currentocppstate": whether the central system is connected, in OCPP mode only.
class CurrentOCPPStateMethodHandler : public dcf::cloudiot::DirectMethod {
 public:
  CurrentOCPPStateMethodHandler();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

}  // namespace dcf::morlan::cloudiot
