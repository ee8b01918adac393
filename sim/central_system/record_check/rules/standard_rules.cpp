#include "sim/central_system/record_check/rules/rule.hpp"

namespace dcf::sim::central_system {

std::vector<std::unique_ptr<Rule>> standard_rules() {
  std::vector<std::unique_ptr<Rule>> rules;
  rules.push_back(error_code_rules());
  rules.push_back(smart_charging_rules());
  rules.push_back(configuration_rules());
  rules.push_back(reservation_rules());
  rules.push_back(remote_start_rules());
  rules.push_back(unlock_rules());
  rules.push_back(delivery_rules());
  rules.push_back(meter_values_transaction_rules());
  rules.push_back(closing_rules());
  rules.push_back(trigger_rules());
  rules.push_back(status_rules());
  rules.push_back(meter_values_rules());
  return rules;
}

}  // namespace dcf::sim::central_system
