#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "sim/central_system/record.hpp"

namespace dcf::sim::central_system {

// The transactions that the central system gave ids to, over the whole run and every
// connection, and their "transaction" events in the record:
//   "state": "started"  the id went out in the answer to a StartTransaction: "id", "identity",
//                       "connector", "id_tag", "meter_start", "start_time" (the request's
//                       timestamp), "reservation_id" (null when none), "status" (the answer's)
//   "state": "resent"   a StartTransaction of the same content came again: "id" (the first
//                       copy's, answered again), "starts" (copies so far)
//   "state": "stopped"  a StopTransaction came: "id" as the request names it, "given" (whether
//                       this central system gave that id), the started members when it did,
//                       "meter_stop", "stop_time", "reason" and "stop_id_tag" (null when
//                       absent), "transaction_data" (null when absent), "meter_values" (the
//                       payloads of the MeterValues that named the id, as received), "starts",
//                       "stops" (StopTransactions that named the id so far, this one included,
//                       the refused ones left out)
//   "state": "refused"  a StopTransaction answered with a CallError: the transaction stays open;
//                       "id" as the request names it, "error_code", "meter_stop"
class TransactionBook {
 public:
  explicit TransactionBook(Record& record) : _record(record) {}

  // Ids count up from `base` from now on, never below an id given before.
  void set_base(std::int64_t base);

  // A new id, for a "${transaction_id}" in any other answer.
  std::int64_t new_id() { return _next_id++; }
  // The id that the answer to this StartTransaction of `identity` gives: the one its first copy
  // got (same connector, id tag, meter start, timestamp and reservation), else a new one.
  std::int64_t id_for_start(const std::string& identity, const Json& request);
  // The answer to a StartTransaction went out with `answer`'s transactionId.
  void started(int connection, const std::string& identity, const Json& request,
               const Json& answer);
  void meter_values(const Json& request);
  // A StopTransaction came; `refused` holds the code of the CallError that answers it, if any.
  void stopped(int connection, const Json& request,
               const std::optional<std::string>& refused = std::nullopt);

  // The last transaction id given to the charge point `identity`.
  std::optional<std::int64_t> last_given(const std::string& identity) const;

 private:
  struct Transaction {
    std::string identity;
    Json start;  // the StartTransaction's request
    std::string status;
    std::string content_key;
    int starts = 1;
    int stops = 0;
    Json meter_values = Json::array();
  };

  Record& _record;
  std::int64_t _next_id = 1;
  std::map<std::int64_t, Transaction> _transactions;  // by id
  std::map<std::string, std::int64_t> _by_content;    // the ids of the start requests answered
  std::map<std::string, std::int64_t> _last_given;    // by identity
  std::map<std::int64_t, int> _unknown_stops;         // ids never given, by StopTransactions
};

}  // namespace dcf::sim::central_system
