// OCPP-J 1.6's two codes for a request that cannot be handled: NotImplemented, "Requested
// Action is not known by receiver", and NotSupported, "Requested Action is recognized but not
// supported by the receiver". An OCPP 1.6 charge point knows every action of OCPP 1.6.
#include "sim/central_system/record_check/ocpp16_texts.hpp"
#include "sim/central_system/record_check/rules/rule.hpp"

namespace dcf::sim::central_system {
namespace {

class ErrorCodeRules : public Rule {
 public:
  std::vector<std::string> answered(const OurCall& call, const ChargePointAnswer& answer,
                                    const RecordBook& /*book*/) override {
    const bool known = is_ocpp16_action(call.action);
    if (!known && !is_security_extension_action(call.action) &&
        !(answer.error && answer.error_code == "NotImplemented")) {
      return {"the action " + call.action +
              " is no OCPP 1.6 action: the answer must be a CallError NotImplemented"};
    }
    if (known && answer.error && answer.error_code == "NotImplemented") {
      return {"NotImplemented says the action is not known, but " + call.action +
              " is an OCPP 1.6 action (NotSupported when it is not supported)"};
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Rule> error_code_rules() {
  return std::make_unique<ErrorCodeRules>();
}

}  // namespace dcf::sim::central_system
