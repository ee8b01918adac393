// The closing handshake of the websocket that carries OCPP-J. The status code of an endpoint's
// close frame is one the websocket protocol lets an endpoint send: 1000 to 1003 and 1007 to 1014
// (the registered codes), or 3000 to 4999 (libraries, frameworks and applications). 1004 is
// reserved, and 1005, 1006 and 1015 only name, on the receiving side, a close without code, a
// connection ended without close frame and a failed TLS handshake. A close frame may carry no
// code at all; its reason is at most 123 bytes.
#include "sim/central_system/record_check/rules/rule.hpp"

namespace dcf::sim::central_system {
namespace {

constexpr std::int64_t kNoCode = 0;  // the record's code for a close frame without one
constexpr std::size_t kLongestReason = 123;

bool sendable(std::int64_t code) {
  return code == kNoCode || (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

class ClosingRules : public Rule {
 public:
  std::vector<std::string> closed(const Json& close, const RecordBook& /*book*/) override {
    const std::optional<std::int64_t> code = integer_member(close, "code");
    if (close.value("by", "") != "client" || !code) {
      return {};  // our own closing, or no close frame of the charge point
    }
    std::vector<std::string> failures;
    if (!sendable(*code)) {
      failures.push_back("the charge point's close frame carries the code " +
                         std::to_string(*code) + ", which no endpoint sends");
    }
    if (text_member(close, "reason").value_or("").size() > kLongestReason) {
      failures.push_back("the charge point's close frame has a reason longer than 123 bytes");
    }
    return failures;
  }
};

}  // namespace

std::unique_ptr<Rule> closing_rules() {
  return std::make_unique<ClosingRules>();
}

}  // namespace dcf::sim::central_system
