// Smart charging in OCPP 1.6:
// - SetChargingProfile: a TxProfile for a connector without a transaction is discarded with an
//   error status (Rejected); a profile beyond the limits the charge point reports
//   (ChargeProfileMaxStackLevel, ChargingScheduleMaxPeriods,
//   ChargingScheduleAllowedChargingRateUnit, MaxChargingProfilesInstalled) cannot be installed.
// - ClearChargingProfile: "Unknown" when no profile matched: a clear answered Accepted whose
//   profiles an earlier accepted clear already removed, with none installed since, removed
//   nothing.
// - GetCompositeSchedule: see composite_schedule.hpp.
#include <algorithm>
#include <map>
#include <set>

#include "sim/central_system/record_check/rules/composite_schedule.hpp"
#include "sim/central_system/record_check/rules/rule.hpp"

namespace dcf::sim::central_system {
namespace {

std::string rate_unit_name(const std::string& unit) {
  return unit == "A" ? "Current" : unit == "W" ? "Power" : unit;
}

bool listed(const std::string& list, const std::string& item) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = list.find(',', start);
    if (list.compare(start, end == std::string::npos ? std::string::npos : end - start, item) ==
        0) {
      return true;
    }
    if (end == std::string::npos) {
      return false;
    }
    start = end + 1;
  }
}

// What one charge point's smart charging looks like from the record.
struct ChargePointState {
  ProfileModel model;
  // Criteria of accepted clears since the last install: nothing they match is left.
  std::vector<ClearCriteria> cleared;
  // Our SetChargingProfile calls by unique id: whether their connector ran a transaction then.
  std::map<std::string, bool> running_when_sent;
  // The transaction ids the record has seen given out.
  std::set<std::int64_t> known_transactions;
};

class SmartChargingRules : public Rule {
 public:
  void sent(const OurCall& call, const RecordBook& book) override {
    if (call.action == "SetChargingProfile") {
      const std::int64_t connector = integer_member(call.payload, "connectorId").value_or(-1);
      _states[call.identity].running_when_sent[call.unique_id] =
          book.transaction_running(call.identity, connector);
    }
  }

  std::vector<std::string> answered(const OurCall& call, const ChargePointAnswer& answer,
                                    const RecordBook& book) override {
    ChargePointState& state = _states[call.identity];
    const std::optional<std::string> status =
        answer.error ? std::nullopt : text_member(answer.payload, "status");
    if (call.action == "SetChargingProfile") {
      const bool running_then = state.running_when_sent[call.unique_id];
      state.running_when_sent.erase(call.unique_id);
      return status == "Accepted" ? set_accepted(call, running_then, state, book)
                                  : std::vector<std::string>{};
    }
    if (call.action == "ClearChargingProfile") {
      return cleared(call, status, state);
    }
    if (call.action == "RemoteStartTransaction" && status == "Accepted" &&
        call.payload.contains("chargingProfile")) {
      // Installed when its transaction starts, wherever the charge point starts it.
      state.model.forget();
      state.cleared.clear();
      return {};
    }
    if (call.action == "GetCompositeSchedule" && status == "Accepted") {
      return composite_schedule_failures(call.payload, answer.payload, state.model);
    }
    return {};
  }

  void event(const Json& event, const RecordBook& /*book*/) override {
    if (event.value("event", "") == "transaction") {
      const std::optional<std::int64_t> id = integer_member(event, "id");
      const std::optional<std::string> identity = text_member(event, "identity");
      if (id && identity) {
        _states[*identity].known_transactions.insert(*id);
      }
    }
    if (event.value("event", "") == "transaction" && event.value("state", "") == "stopped") {
      const std::optional<std::int64_t> connector = integer_member(event, "connector");
      const std::optional<std::string> identity = text_member(event, "identity");
      if (connector && identity) {
        _states[*identity].model.transaction_ended(*connector);
      }
    }
  }

 private:
  static std::vector<std::string> set_accepted(const OurCall& call, bool running_then,
                                               ChargePointState& state, const RecordBook& book) {
    std::vector<std::string> failures;
    const std::int64_t connector = integer_member(call.payload, "connectorId").value_or(-1);
    const Json profile = call.payload.value("csChargingProfiles", Json::object());
    // A profile for a transaction the record never saw given out (one that began before the
    // record) cannot be judged.
    const std::optional<std::int64_t> named = integer_member(profile, "transactionId");
    const bool unknown_transaction = named && !state.known_transactions.contains(*named);
    if (text_member(profile, "chargingProfilePurpose") == "TxProfile" && !running_then &&
        !unknown_transaction && !book.transaction_running(call.identity, connector)) {
      failures.push_back("a TxProfile for connector " + std::to_string(connector) +
                         ", which runs no transaction, answered Accepted (it is discarded with "
                         "an error status)");
    }
    const auto limit = [&](std::string_view key) {
      return integer_of(book.configuration(call.identity, key));
    };
    const std::optional<std::int64_t> stack_level = integer_member(profile, "stackLevel");
    if (const auto most = limit("ChargeProfileMaxStackLevel");
        most && stack_level && *stack_level > *most) {
      failures.push_back("a profile of stack level " + std::to_string(*stack_level) +
                         " answered Accepted, above ChargeProfileMaxStackLevel " +
                         std::to_string(*most));
    }
    const Json schedule = profile.value("chargingSchedule", Json::object());
    const Json periods = schedule.value("chargingSchedulePeriod", Json::array());
    if (const auto most = limit("ChargingScheduleMaxPeriods");
        most && periods.is_array() && static_cast<std::int64_t>(periods.size()) > *most) {
      failures.push_back("a schedule of " + std::to_string(periods.size()) +
                         " periods answered Accepted, above ChargingScheduleMaxPeriods " +
                         std::to_string(*most));
    }
    const std::optional<std::string> units =
        book.configuration(call.identity, "ChargingScheduleAllowedChargingRateUnit");
    const std::string unit = text_member(schedule, "chargingRateUnit").value_or("");
    if (units && !units->empty() && !listed(*units, rate_unit_name(unit))) {
      failures.push_back("a schedule in " + unit +
                         " answered Accepted, not in ChargingScheduleAllowedChargingRateUnit " +
                         *units);
    }
    state.model.install(connector, profile);
    state.cleared.clear();
    if (const auto most = limit("MaxChargingProfilesInstalled"); most && state.model.known()) {
      // Profiles with an end of validity may have been removed by the charge point meanwhile.
      const auto lasting =
          std::count_if(state.model.profiles().begin(), state.model.profiles().end(),
                        [](const InstalledProfile& p) { return !p.profile.contains("validTo"); });
      if (lasting > *most) {
        failures.push_back("a profile answered Accepted makes " + std::to_string(lasting) +
                           " installed, above MaxChargingProfilesInstalled " +
                           std::to_string(*most));
      }
    }
    return failures;
  }

  static std::vector<std::string> cleared(const OurCall& call,
                                          const std::optional<std::string>& status,
                                          ChargePointState& state) {
    if (status != "Accepted" && status != "Unknown") {
      return {};
    }
    const ClearCriteria criteria = ClearCriteria::of(call.payload);
    std::vector<std::string> failures;
    if (status == "Accepted") {
      const bool nothing_left =
          std::any_of(state.cleared.begin(), state.cleared.end(),
                      [&](const ClearCriteria& earlier) { return earlier.covers(criteria); });
      if (nothing_left) {
        failures.push_back(
            "a clear that could remove no profile (an earlier clear removed every one it "
            "matches, none installed since) answered Accepted (Unknown)");
      }
      state.cleared.push_back(criteria);
    }
    state.model.clear(criteria);
    return failures;
  }

  std::map<std::string, ChargePointState> _states;
};

}  // namespace

std::unique_ptr<Rule> smart_charging_rules() {
  return std::make_unique<SmartChargingRules>();
}

}  // namespace dcf::sim::central_system
