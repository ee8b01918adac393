// StatusNotification in OCPP 1.6: a connector is Faulted when it has reported an error and cannot
// deliver energy, so a Faulted status carries an errorCode other than NoError; OtherError leaves
// the information to vendorErrorCode, which it then carries.
#include "sim/central_system/record_check/rules/rule.hpp"

namespace dcf::sim::central_system {
namespace {

class StatusRules : public Rule {
 public:
  std::vector<std::string> called(const ChargePointCall& call,
                                  const RecordBook& /*book*/) override {
    if (call.action != "StatusNotification") {
      return {};
    }
    const std::optional<std::string> code = text_member(call.payload, "errorCode");
    std::vector<std::string> failures;
    if (text_member(call.payload, "status") == "Faulted" && code == "NoError") {
      failures.emplace_back("a Faulted status with errorCode NoError");
    }
    if (code == "OtherError" && text_member(call.payload, "vendorErrorCode").value_or("").empty()) {
      failures.emplace_back("errorCode OtherError without a vendorErrorCode");
    }
    return failures;
  }
};

}  // namespace

std::unique_ptr<Rule> status_rules() {
  return std::make_unique<StatusRules>();
}

}  // namespace dcf::sim::central_system
