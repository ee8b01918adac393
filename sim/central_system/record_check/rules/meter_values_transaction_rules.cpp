// MeterValues in OCPP 1.6 carry the transactionId of the transaction their values belong to; it
// is left out only when no transaction is in progress on the connector or the values come from
// the main meter (connector 0). The central system knows the transactions it started: a
// MeterValues of a connector whose transaction runs, with sampled values only (context
// Sample.Periodic, the default) all taken since that transaction's start, belongs to it and
// names it.
#include <map>

#include "sim/central_system/record_check/rules/rule.hpp"

namespace dcf::sim::central_system {
namespace {

// Whether every meter value was taken at `start` or later, and every sampled value of them is a
// periodic sample.
bool periodic_since(const Json& meter_values, double start) {
  if (!meter_values.is_array() || meter_values.empty()) {
    return false;
  }
  for (const Json& meter_value : meter_values) {
    const std::optional<double> taken = seconds_of(text_member(meter_value, "timestamp"));
    if (!taken || *taken < start) {
      return false;
    }
    for (const Json& sampled : meter_value.value("sampledValue", Json::array())) {
      if (sampled.value("context", "Sample.Periodic") != "Sample.Periodic") {
        return false;
      }
    }
  }
  return true;
}

class MeterValuesTransactionRules : public Rule {
 public:
  std::vector<std::string> called(const ChargePointCall& call, const RecordBook& book) override {
    if (call.action != "MeterValues") {
      return {};
    }
    const std::optional<std::int64_t> connector = integer_member(call.payload, "connectorId");
    if (!connector || *connector <= 0) {
      return {};
    }
    const std::optional<std::int64_t> running = book.running_transaction(call.identity, *connector);
    if (!running) {
      return {};
    }
    const auto start = _starts.find(*running);
    if (start == _starts.end() ||
        !periodic_since(call.payload.value("meterValue", Json()), start->second)) {
      return {};
    }
    const std::optional<std::int64_t> named = integer_member(call.payload, "transactionId");
    if (named == running) {
      return {};
    }
    return {"periodic meter values of connector " + std::to_string(*connector) +
            " sampled during its transaction " + std::to_string(*running) + " name " +
            (named ? "transaction " + std::to_string(*named) : std::string("no transaction"))};
  }

  void event(const Json& event, const RecordBook& /*book*/) override {
    if (event.value("event", "") != "transaction" || event.value("state", "") != "started") {
      return;
    }
    const std::optional<std::int64_t> id = integer_member(event, "id");
    const std::optional<double> start = seconds_of(text_member(event, "start_time"));
    if (id && start) {
      _starts[*id] = *start;
    }
  }

 private:
  std::map<std::int64_t, double> _starts;  // the start time of each transaction, by id
};

}  // namespace

std::unique_ptr<Rule> meter_values_transaction_rules() {
  return std::make_unique<MeterValuesTransactionRules>();
}

}  // namespace dcf::sim::central_system
