// TriggerMessage and the Pending registration in OCPP 1.6. While its BootNotification is answered
// Pending, a charge point sends no request but BootNotification unless the central system asked
// for it by TriggerMessage. Meter values of the reading context "Trigger" are taken in response
// to a TriggerMessage, so a MeterValues of that context answers an accepted TriggerMessage of
// MeterValues (for its connector, or for none named); and one that only a trigger can have asked
// for (while Pending) carries that context.
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "sim/central_system/record_check/rules/rule.hpp"

namespace dcf::sim::central_system {
namespace {

// A message asked for and not yet sent: the action and the connector (-1 for none named).
using Asked = std::pair<std::string, std::int64_t>;

struct ConnectionState {
  std::set<std::string> boot_ids;  // BootNotifications waiting for our answer
  bool pending = false;            // the last BootNotification answered Pending
  std::multiset<Asked> asked;
  // By action: the connectors already served by the oldest request that named none.
  std::map<std::string, std::set<std::int64_t>> served;
};

bool any_context(const Json& payload, const std::string& context, bool& other) {
  bool found = false;
  for (const Json& meter_value : payload.value("meterValue", Json::array())) {
    for (const Json& sampled : meter_value.value("sampledValue", Json::array())) {
      const std::string own = text_member(sampled, "context").value_or("Sample.Periodic");
      found = found || own == context;
      other = other || own != context;
    }
  }
  return found;
}

class TriggerRules : public Rule {
 public:
  std::vector<std::string> answered(const OurCall& call, const ChargePointAnswer& answer,
                                    const RecordBook& /*book*/) override {
    if (call.action == "TriggerMessage" && !answer.error &&
        text_member(answer.payload, "status") == "Accepted") {
      const std::optional<std::string> message = text_member(call.payload, "requestedMessage");
      if (message) {
        _connections[call.connection].asked.insert(
            {*message, integer_member(call.payload, "connectorId").value_or(-1)});
      }
    }
    return {};
  }

  std::vector<std::string> called(const ChargePointCall& call,
                                  const RecordBook& /*book*/) override {
    ConnectionState& state = _connections[call.connection];
    if (call.action == "BootNotification") {
      state.boot_ids.insert(call.unique_id);
      return {};
    }
    const bool triggered = take_asked(state, call);
    std::vector<std::string> failures;
    if (state.pending && !triggered) {
      failures.push_back("a " + call.action +
                         " while the registration is Pending, which no TriggerMessage asked for");
    }
    if (call.action == "MeterValues") {
      bool other = false;
      const bool trigger_context = any_context(call.payload, "Trigger", other);
      if (trigger_context && !triggered) {
        failures.emplace_back(
            "MeterValues of context Trigger that no accepted TriggerMessage asked for");
      }
      if (state.pending && triggered && other) {
        failures.emplace_back(
            "MeterValues sent for a TriggerMessage while Pending with a context other than "
            "Trigger");
      }
    }
    return failures;
  }

  void event(const Json& event, const RecordBook& /*book*/) override {
    const std::string kind = event.value("event", "");
    const int connection = event.value("conn", 0);
    if (kind == "close") {
      _connections.erase(connection);
      return;
    }
    if (kind != "out" || !event.contains("text") || !event["text"].is_string()) {
      return;
    }
    const std::optional<Json> frame = toolbox::try_parse_json(event["text"].get<std::string>());
    if (!frame || !frame->is_array() || frame->size() != 3 || (*frame)[0] != 3 ||
        !(*frame)[1].is_string()) {
      return;
    }
    ConnectionState& state = _connections[connection];
    if (state.boot_ids.erase((*frame)[1].get<std::string>()) > 0) {
      state.pending = text_member((*frame)[2], "status") == "Pending";
    }
  }

 private:
  // Whether the call is one that an accepted TriggerMessage asked for; the request is used up
  // (one named for no connector by the first of each connector).
  static bool take_asked(ConnectionState& state, const ChargePointCall& call) {
    const std::int64_t connector = integer_member(call.payload, "connectorId").value_or(-1);
    const auto named = state.asked.find({call.action, connector});
    if (named != state.asked.end()) {
      state.asked.erase(named);
      return true;
    }
    const auto unnamed = state.asked.find({call.action, -1});
    if (unnamed == state.asked.end()) {
      return false;
    }
    std::set<std::int64_t>& served = state.served[call.action];
    if (!served.insert(connector).second) {
      state.asked.erase(unnamed);
      served.clear();
      return take_asked(state, call);
    }
    return true;
  }

  std::map<int, ConnectionState> _connections;
};

}  // namespace

std::unique_ptr<Rule> trigger_rules() {
  return std::make_unique<TriggerRules>();
}

}  // namespace dcf::sim::central_system
