// UnlockConnector in OCPP 1.6: UnlockStatus NotSupported stands for a charge point without a
// connector lock or a connector id it does not know. A connector id of 0 or beyond the
// NumberOfConnectors the charge point reported names no connector of it.
#include "sim/central_system/record_check/rules/rule.hpp"

namespace dcf::sim::central_system {
namespace {

class UnlockRules : public Rule {
 public:
  std::vector<std::string> answered(const OurCall& call, const ChargePointAnswer& answer,
                                    const RecordBook& book) override {
    if (call.action != "UnlockConnector" || answer.error) {
      return {};
    }
    const std::optional<std::int64_t> connector = integer_member(call.payload, "connectorId");
    const std::optional<std::int64_t> count =
        integer_of(book.configuration(call.identity, "NumberOfConnectors"));
    const bool unknown = connector && (*connector <= 0 || (count && *connector > *count));
    const std::optional<std::string> status = text_member(answer.payload, "status");
    if (unknown && status != "NotSupported") {
      return {"an unlock of connector " + std::to_string(*connector) +
              ", which the charge point does not have, answered " + status.value_or("(none)") +
              " (NotSupported: the connector id is unknown)"};
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Rule> unlock_rules() {
  return std::make_unique<UnlockRules>();
}

}  // namespace dcf::sim::central_system
