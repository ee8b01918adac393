#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "toolbox/json.hpp"

namespace dcf::sim::central_system {

using Json = dcf::toolbox::Json;

// What the central system knows from its record so far, by charge point identity: which
// connection is whose, the transactions running on its connectors (the record's transaction
// events), the last status each connector reported, and the configuration values it reported.
class RecordBook {
 public:
  // The record's own events: "open" names a connection's identity, "transaction" starts and
  // stops the central system's transactions.
  void event(const Json& event);
  // A call of the charge point that passes its schema.
  void charge_point_call(int connection, std::string_view action, const Json& payload);
  // The CallResult of a call of ours that passes its schema.
  void answer(int connection, std::string_view action, const Json& request, const Json& answer);

  // The identity of the connection ("" when the record did not say).
  std::string identity(int connection) const;
  // Whether a transaction runs on the connector: one the central system started and saw no stop
  // of, or a status that only a transaction has (Charging, SuspendedEV, SuspendedEVSE).
  bool transaction_running(const std::string& identity, std::int64_t connector) const;
  // The transaction the central system started on the connector and saw no stop of.
  std::optional<std::int64_t> running_transaction(const std::string& identity,
                                                  std::int64_t connector) const;
  // The last value the charge point reported for a configuration key, or that a
  // ChangeConfiguration it accepted set (none when neither, or the key without a value).
  std::optional<std::string> configuration(const std::string& identity, std::string_view key) const;

 private:
  std::map<int, std::string> _identities;
  // identity -> connector -> transaction id
  std::map<std::string, std::map<std::int64_t, std::int64_t>> _transactions;
  // identity -> connector -> status
  std::map<std::string, std::map<std::int64_t, std::string>> _statuses;
  // identity -> key -> value
  std::map<std::string, std::map<std::string, std::string, std::less<>>> _configuration;
};

// The integer a configuration value or a JSON number holds, or none.
std::optional<std::int64_t> integer_of(const std::optional<std::string>& text);
std::optional<std::int64_t> integer_member(const Json& object, std::string_view key);
// The text member of an object, or none.
std::optional<std::string> text_member(const Json& object, std::string_view key);
// The seconds since the epoch that a date-time text names, or none.
std::optional<double> seconds_of(const std::optional<std::string>& text);

}  // namespace dcf::sim::central_system
