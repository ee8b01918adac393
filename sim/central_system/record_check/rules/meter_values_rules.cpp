// The measurands of meter values in OCPP 1.6: clock-aligned MeterValues (context Sample.Clock)
// carry the measurands of MeterValuesAlignedData, and the transactionData of StopTransaction
// those of StopTxnSampledData and StopTxnAlignedData. Judged only while the record tells the keys'
// values (reported, or set by a ChangeConfiguration the charge point accepted).
#include <set>
#include <sstream>

#include "sim/central_system/record_check/rules/rule.hpp"

namespace dcf::sim::central_system {
namespace {

// A measurand is Energy.Active.Import.Register where a sampled value names none.
std::string measurand_of(const Json& sampled) {
  return text_member(sampled, "measurand").value_or("Energy.Active.Import.Register");
}

// The names of a comma-separated list, spaces around them left out.
std::set<std::string> names_of(const std::string& list) {
  std::set<std::string> names;
  std::stringstream in(list);
  for (std::string name; std::getline(in, name, ',');) {
    const auto first = name.find_first_not_of(' ');
    if (first != std::string::npos) {
      names.insert(name.substr(first, name.find_last_not_of(' ') - first + 1));
    }
  }
  return names;
}

// The sampled values' measurands outside `allowed`, of the meter values whose context passes.
template <class Take>
std::set<std::string> outside(const Json& meter_values, const std::set<std::string>& allowed,
                              Take take) {
  std::set<std::string> found;
  if (!meter_values.is_array()) {
    return found;
  }
  for (const Json& meter_value : meter_values) {
    for (const Json& sampled : meter_value.value("sampledValue", Json::array())) {
      if (take(text_member(sampled, "context").value_or("Sample.Periodic")) &&
          !allowed.contains(measurand_of(sampled))) {
        found.insert(measurand_of(sampled));
      }
    }
  }
  return found;
}

std::string joined(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

class MeterValuesRules : public Rule {
 public:
  std::vector<std::string> called(const ChargePointCall& call, const RecordBook& book) override {
    if (call.action == "MeterValues") {
      const std::optional<std::string> aligned =
          book.configuration(call.identity, "MeterValuesAlignedData");
      if (!aligned) {
        return {};
      }
      const std::set<std::string> extra =
          outside(call.payload.value("meterValue", Json::array()), names_of(*aligned),
                  [](const std::string& context) { return context == "Sample.Clock"; });
      if (!extra.empty()) {
        return {"clock-aligned MeterValues with " + joined(extra) +
                ", which MeterValuesAlignedData does not list"};
      }
    } else if (call.action == "StopTransaction" && call.payload.contains("transactionData")) {
      const std::optional<std::string> sampled =
          book.configuration(call.identity, "StopTxnSampledData");
      const std::optional<std::string> aligned =
          book.configuration(call.identity, "StopTxnAlignedData");
      if (!sampled || !aligned) {
        return {};
      }
      std::set<std::string> allowed = names_of(*sampled);
      allowed.merge(names_of(*aligned));
      const std::set<std::string> extra = outside(call.payload["transactionData"], allowed,
                                                  [](const std::string&) { return true; });
      if (!extra.empty()) {
        return {"a StopTransaction whose transactionData has " + joined(extra) +
                ", which neither StopTxnSampledData nor StopTxnAlignedData lists"};
      }
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Rule> meter_values_rules() {
  return std::make_unique<MeterValuesRules>();
}

}  // namespace dcf::sim::central_system
