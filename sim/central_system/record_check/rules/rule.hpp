#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/central_system/record_check/record_book.hpp"

// The record's checks by the rules of OCPP 1.6 beyond the payload schemas: what a charge point
// must answer to the central system's calls, and what its own calls must say. Each rule is
// written from the standard's text and judges only what the record lets a central system know.
namespace dcf::sim::central_system {

// A call of the central system on a connection, as it went out.
struct OurCall {
  int connection = 0;
  std::string identity;
  std::string unique_id;
  std::string action;
  Json payload;
};

// The charge point's answer to one of our calls that passes the checks of its form.
struct ChargePointAnswer {
  bool error = false;      // a CallError
  Json payload;            // the CallResult's payload
  std::string error_code;  // the CallError's code
};

// A call of the charge point that passes its schema.
struct ChargePointCall {
  int connection = 0;
  std::string identity;
  std::string action;
  Json payload;
  std::string unique_id;
};

// One rule, or a group of rules about one subject. Every member is called in record order;
// `book` holds what the record told before the frame at hand.
class Rule {
 public:
  virtual ~Rule() = default;
  // Our call went out.
  virtual void sent(const OurCall& /*call*/, const RecordBook& /*book*/) {}
  // The charge point answered our call: the reasons it fails, none when it passes.
  virtual std::vector<std::string> answered(const OurCall& /*call*/,
                                            const ChargePointAnswer& /*answer*/,
                                            const RecordBook& /*book*/) {
    return {};
  }
  // The charge point called: the reasons its call fails.
  virtual std::vector<std::string> called(const ChargePointCall& /*call*/,
                                          const RecordBook& /*book*/) {
    return {};
  }
  // Any other event of the record (open, out, undelivered, close, transaction, ...), and
  // every frame we sent ("out", our answers to the charge point's calls among them); an
  // "out" event comes after `sent` for a call of ours.
  virtual void event(const Json& /*event*/, const RecordBook& /*book*/) {}
  // A connection closed (its "close" event, also given to `event` first): the reasons the
  // charge point's part in the closing fails.
  virtual std::vector<std::string> closed(const Json& /*close*/, const RecordBook& /*book*/) {
    return {};
  }
};

// Every rule of rules/, a fresh state each.
std::vector<std::unique_ptr<Rule>> standard_rules();

// The rules of each subject, one maker per file of rules/.
std::unique_ptr<Rule> error_code_rules();
std::unique_ptr<Rule> smart_charging_rules();
std::unique_ptr<Rule> configuration_rules();
std::unique_ptr<Rule> reservation_rules();
std::unique_ptr<Rule> remote_start_rules();
std::unique_ptr<Rule> unlock_rules();
std::unique_ptr<Rule> delivery_rules();
std::unique_ptr<Rule> meter_values_transaction_rules();
std::unique_ptr<Rule> closing_rules();
std::unique_ptr<Rule> trigger_rules();
std::unique_ptr<Rule> status_rules();
std::unique_ptr<Rule> meter_values_rules();

}  // namespace dcf::sim::central_system
