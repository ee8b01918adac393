// RemoteStartTransaction in OCPP 1.6: connectorId, when given, is greater than 0 (and names a
// connector the charge point has), and the charging profile it carries has the purpose
// TxProfile. A charge point that cannot do as asked answers Rejected.
#include "sim/central_system/record_check/rules/rule.hpp"

namespace dcf::sim::central_system {
namespace {

class RemoteStartRules : public Rule {
 public:
  std::vector<std::string> answered(const OurCall& call, const ChargePointAnswer& answer,
                                    const RecordBook& book) override {
    if (call.action != "RemoteStartTransaction" || answer.error ||
        text_member(answer.payload, "status") != "Accepted") {
      return {};
    }
    std::vector<std::string> failures;
    if (const std::optional<std::int64_t> connector = integer_member(call.payload, "connectorId")) {
      const std::optional<std::int64_t> count =
          integer_of(book.configuration(call.identity, "NumberOfConnectors"));
      if (*connector <= 0) {
        failures.push_back("a remote start for connector " + std::to_string(*connector) +
                           " answered Accepted (connectorId is greater than 0)");
      } else if (count && *connector > *count) {
        failures.push_back("a remote start for connector " + std::to_string(*connector) + " of " +
                           std::to_string(*count) + " answered Accepted");
      }
    }
    if (call.payload.contains("chargingProfile")) {
      const std::optional<std::string> purpose =
          text_member(call.payload["chargingProfile"], "chargingProfilePurpose");
      if (purpose != "TxProfile") {
        failures.push_back("a remote start whose charging profile has the purpose " +
                           purpose.value_or("(none)") +
                           " answered Accepted (its purpose is TxProfile)");
      }
    }
    return failures;
  }
};

}  // namespace

std::unique_ptr<Rule> remote_start_rules() {
  return std::make_unique<RemoteStartRules>();
}

}  // namespace dcf::sim::central_system
