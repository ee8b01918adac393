// GetConfiguration in OCPP 1.6: a charge point that lists SmartCharging in
// SupportedFeatureProfiles has the profile's required keys, read-only, with values of their
// types: ChargeProfileMaxStackLevel (integer), ChargingScheduleAllowedChargingRateUnit (a
// comma-separated list of "Current" and "Power"), ChargingScheduleMaxPeriods and
// MaxChargingProfilesInstalled (integers); ConnectorSwitch3to1PhaseSupported (boolean) is
// optional.
#include <array>
#include <map>
#include <set>

#include "sim/central_system/record_check/rules/rule.hpp"

namespace dcf::sim::central_system {
namespace {

enum class Kind { integer, counted, units, boolean };

struct KeyRule {
  std::string_view key;
  Kind kind;
  bool required;
};

constexpr std::array<KeyRule, 5> SMART_CHARGING_KEYS = {{
    {"ChargeProfileMaxStackLevel", Kind::integer, true},
    {"ChargingScheduleAllowedChargingRateUnit", Kind::units, true},
    {"ChargingScheduleMaxPeriods", Kind::counted, true},
    {"MaxChargingProfilesInstalled", Kind::counted, true},
    {"ConnectorSwitch3to1PhaseSupported", Kind::boolean, false},
}};

bool lists_smart_charging(const std::string& profiles) {
  std::size_t start = 0;
  while (start <= profiles.size()) {
    std::size_t end = profiles.find(',', start);
    if (end == std::string::npos) {
      end = profiles.size();
    }
    if (profiles.compare(start, end - start, "SmartCharging") == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool units_list(const std::string& value) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = value.find(',', start);
    if (end == std::string::npos) {
      end = value.size();
    }
    const std::string item = value.substr(start, end - start);
    if (item != "Current" && item != "Power") {
      return false;
    }
    if (end == value.size()) {
      return true;
    }
    start = end + 1;
  }
}

// Why the value does not fit its key's type, or "" when it does.
std::string misfit(const KeyRule& rule, const std::optional<std::string>& value) {
  if (!value || value->empty()) {
    return "has no value";
  }
  const std::optional<std::int64_t> number = integer_of(value);
  switch (rule.kind) {
    case Kind::integer:
      return number && *number >= 0 ? "" : "is no integer of 0 or more";
    case Kind::counted:
      return number && *number >= 1 ? "" : "is no integer of 1 or more";
    case Kind::units:
      return units_list(*value) ? "" : "is no list of Current and Power";
    case Kind::boolean:
      return *value == "true" || *value == "false" ? "" : "is neither true nor false";
  }
  return "";
}

class ConfigurationRules : public Rule {
 public:
  std::vector<std::string> answered(const OurCall& call, const ChargePointAnswer& answer,
                                    const RecordBook& book) override {
    if (call.action != "GetConfiguration" || answer.error) {
      return {};
    }
    std::map<std::string, const Json*, std::less<>> reported;
    if (answer.payload.contains("configurationKey") &&
        answer.payload["configurationKey"].is_array()) {
      for (const Json& entry : answer.payload["configurationKey"]) {
        if (const std::optional<std::string> key = text_member(entry, "key")) {
          reported[*key] = &entry;
        }
      }
    }
    std::optional<std::string> profiles;
    if (const auto found = reported.find("SupportedFeatureProfiles"); found != reported.end()) {
      profiles = text_member(*found->second, "value");
    } else {
      profiles = book.configuration(call.identity, "SupportedFeatureProfiles");
    }
    if (!profiles || !lists_smart_charging(*profiles)) {
      return {};
    }
    std::set<std::string, std::less<>> asked;
    const bool all_keys = !call.payload.contains("key") || !call.payload["key"].is_array() ||
                          call.payload["key"].empty();
    if (!all_keys) {
      for (const Json& key : call.payload["key"]) {
        if (key.is_string()) {
          asked.insert(key.get<std::string>());
        }
      }
    }
    std::vector<std::string> failures;
    for (const KeyRule& rule : SMART_CHARGING_KEYS) {
      const std::string key(rule.key);
      if (!all_keys && !asked.contains(rule.key)) {
        continue;
      }
      const auto found = reported.find(rule.key);
      if (found == reported.end()) {
        if (rule.required) {
          failures.push_back("SmartCharging is supported but its key " + key + " is not reported");
        }
        continue;
      }
      const std::string why = misfit(rule, text_member(*found->second, "value"));
      if (!why.empty()) {
        failures.push_back("the SmartCharging key " + key + " " + why);
      }
      if (found->second->value("readonly", false) != true) {
        failures.push_back("the SmartCharging key " + key + " is not reported read-only");
      }
    }
    return failures;
  }
};

}  // namespace

std::unique_ptr<Rule> configuration_rules() {
  return std::make_unique<ConfigurationRules>();
}

}  // namespace dcf::sim::central_system
