// CancelReservation in OCPP 1.6: Accepted when the reservation was cancelled, Rejected when the
// charge point has no reservation of that id. The record shows a reservation gone once a
// CancelReservation of its id was answered or a StartTransaction used it; it exists again after
// a ReserveNow of that id was accepted.
#include <set>

#include "sim/central_system/record_check/rules/rule.hpp"

namespace dcf::sim::central_system {
namespace {

class ReservationRules : public Rule {
 public:
  std::vector<std::string> answered(const OurCall& call, const ChargePointAnswer& answer,
                                    const RecordBook& /*book*/) override {
    const std::optional<std::int64_t> id = integer_member(call.payload, "reservationId");
    if (answer.error || !id) {
      return {};
    }
    const std::optional<std::string> status = text_member(answer.payload, "status");
    auto& gone = _gone[call.identity];
    if (call.action == "ReserveNow") {
      if (status == "Accepted") {
        gone.erase(*id);
      }
      return {};
    }
    if (call.action != "CancelReservation") {
      return {};
    }
    const bool known_gone = gone.contains(*id);
    gone.insert(*id);
    if (known_gone && status == "Accepted") {
      return {"a cancel of reservation " + std::to_string(*id) +
              ", which the charge point no longer has, answered Accepted (Rejected)"};
    }
    return {};
  }

  std::vector<std::string> called(const ChargePointCall& call,
                                  const RecordBook& /*book*/) override {
    if (call.action == "StartTransaction") {
      if (const std::optional<std::int64_t> id = integer_member(call.payload, "reservationId")) {
        _gone[call.identity].insert(*id);
      }
    }
    return {};
  }

 private:
  // identity -> the reservation ids that the record shows gone
  std::map<std::string, std::set<std::int64_t>> _gone;
};

}  // namespace

std::unique_ptr<Rule> reservation_rules() {
  return std::make_unique<ReservationRules>();
}

}  // namespace dcf::sim::central_system
