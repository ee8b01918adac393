// Transaction-related messages in OCPP 1.6 (StartTransaction, StopTransaction and the MeterValues
// of a transaction) reach the central system reliably and in chronological order. The standard
// lets a charge point skip one only after the central system repeatedly answered it with a
// failure, never because its connection ended or its answer did not come: one that was waiting
// for its answer when its connection closed, or that timed out at the charge point (its next
// call on that connection came before our answer), was not delivered, and is the next
// transaction-related message the charge point sends, the same message again (on a later
// connection, when the connection closed).
//
// A call waits for its answer until the charge point sends its next call on that connection
// (OCPP-J 1.6 sends one call at a time: a later call means the earlier one was answered or timed
// out for the charge point); an answer of ours that was not written whole does not count.
#include <map>

#include "sim/central_system/record_check/rules/rule.hpp"
#include "toolbox/json.hpp"

namespace dcf::sim::central_system {
namespace {

bool transaction_related(const std::string& action, const Json& payload) {
  return action == "StartTransaction" || action == "StopTransaction" ||
         (action == "MeterValues" && payload.contains("transactionId"));
}

struct Waiting {
  std::string identity;
  std::string unique_id;
  std::string action;
  Json payload;
};

class DeliveryRules : public Rule {
 public:
  std::vector<std::string> called(const ChargePointCall& call,
                                  const RecordBook& /*book*/) override {
    if (const auto last = _last.find(call.connection); last != _last.end()) {
      const Last& before = last->second;
      // Its answer did not come before this call: it timed out at the charge point.
      if (!before.answered && transaction_related(before.call.action, before.call.payload) &&
          !_cut.contains(before.call.identity)) {
        _cut.emplace(before.call.identity, Cut{call.connection, before.call, true});
      }
    }
    _last[call.connection] =
        Last{Waiting{call.identity, call.unique_id, call.action, call.payload}, false};
    if (!transaction_related(call.action, call.payload)) {
      return {};
    }
    const auto cut = _cut.find(call.identity);
    if (cut == _cut.end() ||
        (!cut->second.timed_out && cut->second.connection == call.connection)) {
      return {};
    }
    const Cut missed = std::move(cut->second);
    _cut.erase(cut);
    if (missed.call.action == call.action && missed.call.payload == call.payload) {
      return {};
    }
    const std::string how = missed.timed_out
                                ? "got no answer on connection " + std::to_string(missed.connection)
                                : "waited for its answer when connection " +
                                      std::to_string(missed.connection) + " closed";
    return {"a " + call.action + " came before the " + missed.call.action + " that " + how + " (" +
            toolbox::dump_json(missed.call.payload) + "): that one is sent again first, unchanged"};
  }

  void event(const Json& event, const RecordBook& /*book*/) override {
    const std::string kind = event.value("event", "");
    const int connection = event.value("conn", 0);
    const auto last = _last.find(connection);
    if (last == _last.end()) {
      return;
    }
    if (kind == "out" || kind == "undelivered") {
      // Our answer to the charge point's last call, written whole or not.
      const std::optional<Json> frame = toolbox::try_parse_json(event.value("text", ""));
      if (frame && frame->is_array() && frame->size() >= 2 &&
          ((*frame)[0] == 3 || (*frame)[0] == 4) && (*frame)[1] == last->second.call.unique_id) {
        last->second.answered = kind == "out";
      }
    } else if (kind == "close") {
      const Last ended = std::move(last->second);
      _last.erase(last);
      if (!ended.answered && transaction_related(ended.call.action, ended.call.payload) &&
          !_cut.contains(ended.call.identity)) {
        _cut.emplace(ended.call.identity, Cut{connection, ended.call});
      }
    }
  }

 private:
  struct Last {
    Waiting call;
    bool answered = false;
  };
  struct Cut {
    int connection = 0;
    Waiting call;
    bool timed_out = false;  // unanswered on an open connection, not cut by its close
  };
  std::map<int, Last> _last;        // the charge point's last call, by connection
  std::map<std::string, Cut> _cut;  // the undelivered message to come again, by identity
};

}  // namespace

std::unique_ptr<Rule> delivery_rules() {
  return std::make_unique<DeliveryRules>();
}

}  // namespace dcf::sim::central_system
