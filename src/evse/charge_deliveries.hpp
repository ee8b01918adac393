#pragma once

// What the stores have not taken yet of the charges a charging process closed.

#include <optional>
#include <string>
#include <vector>

#include "cloudiot/command/charge_commands.hpp"
#include "log/logger.hpp"
#include "src/evse/charge/charge.hpp"

namespace dcf::evse {

// The end-of-charge message and the saved record of each closed charge, kept until the stores
// take them: a stalled or full store at the end of a charge loses no session. A charge's first
// failure is logged once and filed as a fault of the registry as soon as the registry takes it
// (its cloud report follows from there); the fault is resolved once everything kept is stored.
// The tries again come after a pause that doubles while they keep failing. Main thread only.
class ChargeDeliveries {
 public:
  // Seconds before the first try again, and the longest pause between tries.
  static constexpr double FIRST_PAUSE = 1.0;
  static constexpr double LONGEST_PAUSE = 16.0;

  explicit ChargeDeliveries(log::Logger& logger) : _logger(logger) {}

  // Delivers now what the charge just closed on `charge` owes: the end message when `message`
  // is given (the bound card's id and name added here), the record when `record` is given. What
  // fails is kept; `charge` must outlive what is kept.
  void deliver(Charge& charge, int conn_id, std::optional<cloudiot::command::EndChargeArgs> message,
               std::optional<Charge::SavedRecord> record);
  // Tries again what is kept once the pause is over; with `now` at once (before a return to idle
  // takes the card's binding that an end message names).
  void retry(bool now = false);
  // The process's last try, at its end: an end message whose card cannot be read goes without
  // it, as the next process's close of a session left open would send it, rather than not at
  // all (the record may be stored already, and then nothing closes the session again).
  void last_try();
  bool pending() const { return !_kept.empty(); }

 private:
  struct Kept {
    Charge* charge;
    int conn_id;
    std::string session;
    std::optional<cloudiot::command::EndChargeArgs> message;
    bool card_added = false;
    std::optional<Charge::SavedRecord> record;
    bool failure_logged = false;
  };

  // Delivers what `kept` still owes; true once nothing is left of it.
  bool try_deliver(Kept& kept);
  // The registry's fault: filed once while something is kept, resolved once nothing is.
  void file_fault();
  void resolve_fault();

  log::Logger& _logger;
  std::vector<Kept> _kept;
  double _pause = FIRST_PAUSE;
  double _next_try = 0.0;  // monotonic s
  bool _last = false;      // the last try runs
  // The fault's message while it waits to be filed; whether a filed fault waits for its
  // resolution.
  std::optional<std::string> _fault_to_file;
  bool _fault_filed = false;
};

}  // namespace dcf::evse
