#pragma once

#include <string_view>

#include "ocpp/charge_point.hpp"
#include "ocpp/v16/families.hpp"
#include "ocpp/v16/received_payload.hpp"

namespace dcf::ocpp::v16 {

// The endpoint of OCPP 1.6: every payload is validated against the 1.6 schemas, and the answer
// to one of the station's requests is built as the record of the same name in the response
// family. Constructed as the layer's endpoint.
class ChargePoint : public ocpp::ChargePoint {
 public:
  using _call = call::Family;
  using _call_result = call_result::Family;
  static constexpr std::string_view OCPP_VERSION = "1.6";

  using ocpp::ChargePoint::ChargePoint;

 protected:
  std::string_view _ocpp_version() const override { return OCPP_VERSION; }
};

}  // namespace dcf::ocpp::v16
