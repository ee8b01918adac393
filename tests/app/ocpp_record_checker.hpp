// The checker of a run of charges through central-system faults and station kills: over the
// central system's record, the station's saved charges and its persistent store at the end, it
// finds every transaction message lost, doubled or wrongly filled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "toolbox/json.hpp"

namespace dcf::testing::ocpp_check {

// A record of "OCPP:transactions" as a kill left it: the transaction the kill cut.
struct CutTransaction {
  std::int64_t connector_id;
  toolbox::Json record;  // {"id_tag", "start", "last_alive", "transaction_id", ...}
  // When the program the kill cut it from was found gone (CLOCK_MONOTONIC s, the record's
  // clock); 0 when not known.
  double gone = 0;
};

// One kill of the station: when its signal went and when the program was found gone
// (CLOCK_MONOTONIC s, the record's clock).
struct Kill {
  double signalled;
  double gone;
};

// What a run left behind.
struct RunEnd {
  // The central system's record, one event a line as it writes them.
  std::vector<toolbox::Json> record;
  // The station's saved charges (hashes "charge-<n>:<session id>"), each by field.
  std::vector<toolbox::Json> saved_charges;
  // The transactions each kill cut, read from the store right after the kill.
  std::vector<CutTransaction> cut;
  // Each kill of the station.
  std::vector<Kill> kills;
  // "OCPP:outbound_queue" and "OCPP:outbound_dead_letter" at the end, by field.
  toolbox::Json outbound_queue = toolbox::Json::object();
  toolbox::Json dead_letters = toolbox::Json::object();
  // Whether the central system refused no opening in the run: then no call may have been set
  // aside as undeliverable.
  bool refused_nothing = true;
};

// The rules a run must keep.
enum class Rule {
  one_stop_per_id = 1,   // every id given: one StopTransaction; no id named that was not given
  one_start_per_charge,  // every charge the station saved reached the central system once
  no_double,             // a call received twice was resent because its answer was lost
  power_loss_stop,       // a transaction cut by a kill closed with PowerLoss after the restart,
                         // stamped where its energy ended (no later than the cut),
                         // and nothing sampled of it once the killed program was gone
  queue_drained,         // nothing left queued, nothing given up without reason
};

struct Violation {
  Rule rule;
  std::string what;
  // The frames concerned, "conn <n> in|out: <text>", in the record's order.
  std::vector<std::string> frames;
};

std::vector<Violation> check(const RunEnd& run);
// One violation a paragraph, its rule's number first; "" for none.
std::string describe(const std::vector<Violation>& violations);

// The run in one line: each transaction call's count (copies received), the charges saved, the
// transactions cut and the calls set aside.
std::string summary(const RunEnd& run);

// Reads the saved charges, the queue and the dead letters from the persistent server on
// `socket` into `run`.
void read_store(const std::string& socket, RunEnd& run);
// Every record of "OCPP:transactions" on the persistent server on `socket`.
std::vector<CutTransaction> cached_transactions(const std::string& socket);

// Seconds since the epoch of a UTC time "2024-05-01T12:00:00Z" (fraction allowed); none when the
// text is no such time.
std::optional<double> utc_seconds(const std::string& text);

}  // namespace dcf::testing::ocpp_check
