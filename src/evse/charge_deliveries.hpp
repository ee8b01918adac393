#pragma once

// What the stores have not taken yet of the charges a connector's charging processes closed.

#include <optional>
#include <string>
#include <vector>

#include "cloudiot/command/charge_commands.hpp"
#include "log/logger.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/charge_journal.hpp"

namespace dcf::evse {

// The end-of-charge message and the saved record of each closed charge, kept until the stores
// take them, and the figure the energy register must reach when its last write failed: a stalled
// or full store at the end of a charge loses no session and no energy, and neither does the end
// of the process. What a charge owes is in the connector's journal before the charge
// counts as closed, and leaves it as the stores take it; the next process of the connector takes
// up what the journal holds at its start. Each is delivered once: the record under its session's
// own key, the end message marked by its session in the same step of the store that queues it.
// A charge's first failure is logged once and filed as a fault of the registry as soon as the
// registry takes it (its cloud report follows from there); the fault is resolved once everything
// kept is stored. The tries again come after a pause that doubles while they keep failing. Main
// thread only.
class ChargeDeliveries {
 public:
  // Seconds before the first try again, and the longest pause between tries.
  static constexpr double FIRST_PAUSE = 1.0;
  static constexpr double LONGEST_PAUSE = 16.0;

  ChargeDeliveries(log::Logger& logger, ChargeJournal journal)
      : _logger(logger), _journal(std::move(journal)) {}

  // At the start of a charging process, before its first session: takes up what the journal
  // holds (a process that ended with something owed), each entry that reads, and tries it at
  // once. A journal that does not read whole is logged, kept aside and written anew with what
  // was taken of it. `charge` is the
  // process's record, which saves the records kept; it must outlive what is kept. Once.
  void resume(Charge& charge, int conn_id);
  // Delivers what the charge just closed on `charge` owes: the end message when `message` is
  // given (the bound card's id and name added here), the record when `record` is given. It is in
  // the journal first; what fails is kept. `charge` must outlive what is kept.
  void deliver(Charge& charge, int conn_id, std::optional<cloudiot::command::EndChargeArgs> message,
               std::optional<Charge::SavedRecord> record);
  // Tries again what is kept once the pause is over; with `now` at once (before a return to idle
  // takes the card's binding that an end message names).
  void retry(bool now = false);
  // The connector's authorisation request was reset: the binding that an end message still
  // without its card would name is gone, and a later one is another session's. Such a message
  // goes without the card, as the next process's close of a session left open would send it.
  void binding_reset();
  // At the end of the process: what the connector's energy register still lacks of the count
  // (its last write failed) goes into the journal, for the next process to count on from and to
  // write. Nothing when the register holds the count.
  void keep_register(Charge& charge, int conn_id);
  // The process's last try, at its end: an end message whose card cannot be read goes without
  // it. What is still owed stays in the journal for the next process.
  void last_try();
  bool pending() const { return !_kept.empty(); }
  // Whether a charge's records can be kept now: the journal's room on the card is whole, so that
  // the charge's close will reach the journal. While it is not, the room is sought again at most
  // every RESERVE_PAUSE seconds; the first failure is an ERROR line naming why, the return an
  // INFO line.
  static constexpr double RESERVE_PAUSE = 1.0;
  bool records_kept();
  // Why no charge starts while records_kept() is false.
  std::string records_not_kept_reason() const;
  // Whether the closed charge of this session id and start ("%Y-%m-%d %H:%M:%S", UTC) is kept.
  bool holds(const std::string& session, const std::string& start) const;

 private:
  struct Kept {
    Charge* charge;
    int conn_id;
    ChargeJournal::Entry owed;
    bool failure_logged = false;
  };

  // Delivers what `kept` still owes; true once nothing is left of it.
  bool try_deliver(Kept& kept);
  // The card's id and name into the message, once; a card that cannot be read fails the try
  // unless the binding is gone.
  void add_card(Kept& kept);
  // The journal as _kept is now; a file that cannot be written is logged, what is kept stays in
  // memory and the next change writes it again.
  void write_journal();
  void keep_journal_aside();
  // The registry's fault: filed once while something is kept, resolved once nothing is.
  void file_fault();
  void resolve_fault();

  log::Logger& _logger;
  ChargeJournal _journal;
  std::vector<Kept> _kept;
  double _pause = FIRST_PAUSE;
  double _next_try = 0.0;  // monotonic s
  bool _last = false;      // the last try runs
  // The fault's message while it waits to be filed; whether a filed fault waits for its
  // resolution.
  std::optional<std::string> _fault_to_file;
  bool _fault_filed = false;
  bool _journal_failed = false;  // the last write of the journal failed (logged once)
  bool _resumed = false;
  bool _reserve_failed = false;     // the journal's room was not whole at the last look (logged)
  double _next_reserve_look = 0.0;  // monotonic s
};

}  // namespace dcf::evse
