#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "toolbox/json.hpp"
#include "toolbox/misc/journal_file.hpp"

namespace dcf::ocpp16 {

// One change of a connector's cached transaction (the hash "OCPP:transactions"): the record's
// stored text, or none for its removal.
struct RecordChange {
  std::int64_t connector_id;
  std::optional<std::string> record;
};

// What the persistent server refused of the outbound queue and the transactions cache while it
// refused writes (its disk full, its memory limit reached): the transaction messages queued
// meanwhile, each with the change of its connector's cached transaction made in the same step;
// the changes of a cached transaction made meanwhile; and the answered messages whose removal it
// refused. A transaction message is never dropped: it is sent from here, and written to the
// server, step by step in the order taken, once the server takes writes again. Kept in memory
// and, once a folder is given, in the journal file "ocpp_outbound_held.json" there (replaced
// whole at each change, synced, mode 0600), so that the end of the program loses none of it: the
// next start takes it up, step by step: a step that does not read is logged and left out, and a
// journal that does not read whole is kept aside (toolbox::JournalFile) and written anew with
// what was taken of it. One per server and process; safe from any thread.
class OutboundHeld {
 public:
  // The folder of the journal, before the first instance; none (the default) keeps it in memory
  // only.
  static void keep_journal_in(std::optional<std::filesystem::path> folder);
  // This process's instance for the server on `socket`; the first one takes up the journal.
  static OutboundHeld& of(std::string_view socket);

  // Whether the server owes nothing: a look without a lock.
  bool empty() const { return _empty.load(std::memory_order_acquire); }

  // A uid for an entry that the server does not take now: above every uid it gave out and
  // every uid taken here, so that the entry keeps its place after every one queued before it.
  std::string take_uid(const redis_utils::RedisInterface& ri);
  // A uid the server's counter gave out.
  void note_uid(std::string_view uid);

  // A refused step: the queue's entry (its uid and stored text) and the change of the cached
  // transaction that belongs to it, if any.
  void hold(std::string uid, std::string entry, std::optional<RecordChange> change);
  // A change of a cached transaction alone, refused or made while one of its connector is held:
  // it replaces the record of the connector's latest held change, or is held as a step of its
  // own.
  void set_record(RecordChange change);
  // An answered entry of the server whose removal it refused.
  void owe_removal(std::string uid);
  // An entry held here was answered: it is not sent again; its change of the cached transaction
  // is still owed. False when no entry is held under `uid`.
  bool answered(std::string_view uid);

  // The held entries not yet answered, oldest first: (uid, stored text).
  std::vector<std::pair<std::string, std::string>> entries() const;
  bool holds_entry(std::string_view uid) const;
  // Whether the server still holds `uid` as queued only because its removal is owed.
  bool removal_owed(std::string_view uid) const;
  // The connector's cached transaction as the held changes leave it: none when none is held
  // (the server's record stands); inside, the record's text or none (removed).
  std::optional<std::optional<std::string>> record(std::int64_t connector_id) const;
  // The latest held change of each connector that has one.
  std::vector<RecordChange> records() const;
  // Replaces the connector's held record `expected` with `replacement`; false when the held
  // record is another (or none is held).
  bool replace_record(std::int64_t connector_id, std::string_view expected,
                      std::string replacement);

  // Writes the held steps to the server in order, each in one step of its own, until it refuses
  // one (nothing changed by that one); what it took leaves. Errors other than a refusal reach
  // the caller.
  void write_to(const redis_utils::RedisInterface& ri);

 private:
  struct Step {
    std::string uid;                     // none for a change alone
    std::optional<std::string> entry;    // the entry to queue, until answered
    bool removal = false;                // the entry `uid` to remove from the server
    std::optional<RecordChange> change;  // of the cached transaction
  };

  OutboundHeld(std::optional<toolbox::JournalFile> journal);
  static Step step_of(const toolbox::Json& json);
  // The journal as _steps are now (the caller holds the lock); a failure is logged.
  void save();
  void take_up();
  void changed();  // _empty, then the journal

  log::Logger& _log;
  mutable std::mutex _mutex;  // guards everything below
  std::optional<toolbox::JournalFile> _journal;
  std::vector<Step> _steps;
  std::uint64_t _last_uid = 0;  // the largest uid given out or taken
  bool _journal_failed = false;
  std::atomic<bool> _empty{true};
};

}  // namespace dcf::ocpp16
