/*
 * Keeps what closed charges still owe in `_kept`: the meter's end mark, the end message, the saved
 * record and the energy register. `deliver` adds an entry and `resume` takes up those of the
 * journal; both lead to `try_deliver`, which clears each part once it is stored, and `retry`
 * repeats that for what is left. `write_journal` replaces the whole file with `_kept`, so `resume`
 * has to come before anything else that writes it. A fault report follows the same entries: it
 * waits in `_fault_to_file`, then `_fault_filed` stays set until the fault is resolved.
 */
#include "src/evse/charge_deliveries.hpp"

#include <algorithm>
#include <utility>

#include "cloudiot/backlog.hpp"
#include "cloudiot/command/command_table.hpp"
#include "error_reporting/handler.hpp"
#include "platform/clock.hpp"
#include "src/authorization/authorization.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse {
namespace {

// What marks a charge's end message in the cloud backlog: its session id and its start's digits.
std::string once_id(const ChargeJournal::Entry& owed) {
  // Drops the separators of the start: one that ends in "08:15:30" gives an id that ends in
  // "081530". The start tells apart two charges under one session id.
  std::string digits;
  std::copy_if(owed.start.begin(), owed.start.end(), std::back_inserter(digits),
               [](char c) { return c >= '0' && c <= '9'; });
  return owed.session + ":" + digits;
}

}  // namespace

void ChargeDeliveries::resume(Charge& charge, int conn_id) {
  if (std::exchange(_resumed, true)) {
    return;  // a start-up step tried again
  }
  // The answer is not used here: the call looks at the journal's room, and tries to fill it when
  // it is short, before a first charge asks.
  records_kept();
  ChargeJournal::Read read = _journal.read();
  for (ChargeJournal::Entry& owed : read.entries) {
    if (!owed.owes()) {
      continue;
    }
    // Comes before the try at the end: try_deliver writes the register by flushing this meter, so
    // the meter must know the figure by then.
    if (owed.register_energy) {
      // Counted by a predecessor: this process counts on from there.
      charge.meter().take_over_at_least(*owed.register_energy);
    }
    _logger.warning("Delivering what " +
                    (owed.session.empty() ? std::string("the energy register")
                                          : "charge session " + owed.session) +
                    " owes from " + _journal.file().string());
    _kept.push_back({&charge, conn_id, std::move(owed)});
  }
  if (!read.faults.empty()) {
    for (const std::string& fault : read.faults) {
      _logger.error("The closed charges kept: " + fault);
    }
    // Only after the loop above has filled `_kept`: this ends by writing the journal from `_kept`,
    // and entries not yet taken up would be gone from it.
    keep_journal_aside();
  }
  if (_kept.empty()) {
    return;
  }
  // The process that kept them filed the fault: its resolution follows the delivery.
  _fault_filed = true;
  retry(true);
}

void ChargeDeliveries::deliver(Charge& charge, int conn_id,
                               std::optional<cloudiot::command::EndChargeArgs> message,
                               std::optional<Charge::SavedRecord> record) {
  // The figure the register must reach when the charge's last write of it failed.
  std::optional<double> register_energy;
  // With a target of 1500 Wh and a register that holds 1480, 1500 is owed; with a register at 1500
  // or more, nothing is.
  if (const std::optional<double> target = charge.meter().register_target();
      target && !charge.meter().registered_at_least(*target)) {
    register_energy = target;
  }
  const std::optional<double> unmarked_end = charge.unmarked_end();
  if (!message && !record && !register_energy && !unmarked_end) {
    return;  // both refused: nothing to store
  }
  ChargeJournal::Entry owed;
  owed.session = record ? record->session_id : message->id_charge.value_or("");
  if (const auto start = charge.charge_start()) {
    owed.start = format_utc(*start, Charge::_datetime_fmt());
  }
  // Settling the card here makes add_card leave the message alone later, so that the connector's
  // present binding does not replace the card of the session taken over.
  if (message) {
    // A session taken over from a dead predecessor names the card kept with its record.
    if (const std::optional<Charge::Card> card = charge.taken_over_card()) {
      message->rfid_code = card->id;
      message->rfid_name = card->name;
      owed.card_settled = true;
    }
    // Held as JSON of the command's arguments: the journal can store that form, and try_deliver
    // rebuilds the command from it.
    owed.message = toolbox::parse_json(
        cloudiot::command::EndChargeCommand(std::move(*message)).get_arg_dict());
  }
  owed.record = std::move(record);
  owed.register_energy = register_energy;
  owed.charge_end = unmarked_end;
  _kept.push_back({&charge, conn_id, std::move(owed)});
  // In the journal before anything is tried: from here on no end of the process loses it.
  write_journal();
  // The reference holds because try_deliver adds nothing to `_kept`. The new entry is the last
  // one, so pop_back takes out just this charge and older ones wait for retry().
  Kept& kept = _kept.back();
  if (try_deliver(kept)) {
    _kept.pop_back();
    write_journal();
    return;
  }
  // Some parts may have been stored although the entry is not done; the journal must stop listing
  // those.
  write_journal();
  // One fault stands for everything kept, so a second charge that fails adds none. It is only
  // noted here, and retry() files it.
  if (!_fault_filed && !_fault_to_file) {
    _fault_to_file = "The end of charge session " + kept.owed.session + " is not stored yet";
  }
  // A fresh failure: its first try again comes after the shortest pause.
  _pause = FIRST_PAUSE;
  _next_try = platform::clock().monotonic() + _pause;
}

void ChargeDeliveries::retry(bool now) {
  // An empty `_kept` is not enough to stop: a fault to file or to resolve, or a journal write that
  // failed, still needs a later pass.
  if (_kept.empty() && !_fault_to_file && !_fault_filed && !_journal_failed) {
    return;
  }
  const double at = platform::clock().monotonic();
  if (!now && at < _next_try) {
    return;
  }
  file_fault();
  // Starting from the failed write makes this pass write the journal again even if no store takes
  // anything.
  bool changed = _journal_failed;
  std::erase_if(_kept, [&](Kept& kept) {
    // Taken before the try, because try_deliver clears these fields in place; comparing them
    // afterwards shows whether the journal is out of date.
    const bool owed_message = kept.owed.message.has_value();
    const bool owed_record = kept.owed.record.has_value();
    const bool card_settled = kept.owed.card_settled;
    const bool owed_register = kept.owed.register_energy.has_value();
    const bool owed_end = kept.owed.charge_end.has_value();
    const bool done = try_deliver(kept);
    changed = changed || owed_message != kept.owed.message.has_value() ||
              owed_record != kept.owed.record.has_value() ||
              card_settled != kept.owed.card_settled ||
              owed_register != kept.owed.register_energy.has_value() ||
              owed_end != kept.owed.charge_end.has_value();
    if (done) {
      _logger.info("Stored what was kept of charge session " + kept.owed.session);
    }
    return done;
  });
  if (changed) {
    write_journal();
  }
  if (_kept.empty()) {
    resolve_fault();
  }
  if (!_kept.empty() || _fault_to_file || _fault_filed || _journal_failed) {
    // Waits the present pause and doubles it for the next pass. After a failure in deliver() the
    // first try comes 1 s later, and the following gaps are 1, 2, 4, 8 and then 16 s.
    _next_try = at + _pause;
    _pause = std::min(_pause * 2, LONGEST_PAUSE);
  } else {
    _pause = FIRST_PAUSE;
  }
}

void ChargeDeliveries::binding_reset() {
  bool changed = false;
  for (Kept& kept : _kept) {
    if (kept.owed.message && !kept.owed.card_settled) {
      _logger.warning("The end message of charge session " + kept.owed.session +
                      " goes without its card: the connector's binding is reset");
      kept.owed.card_settled = true;
      changed = true;
    }
  }
  // The journal has to carry the settled flag too, or the next process would look up a card for
  // this message again.
  if (changed) {
    write_journal();
  }
}

void ChargeDeliveries::keep_register(Charge& charge, int conn_id) {
  const std::optional<double> target = charge.meter().register_target();
  if (!target || charge.meter().registered_at_least(*target)) {
    return;
  }
  // With nothing kept, an entry without session or start carries the figure alone; resume() then
  // names it "the energy register" in its log line.
  if (_kept.empty()) {
    _kept.push_back({&charge, conn_id, ChargeJournal::Entry{}});
  }
  // Never lowers a figure owed already: 1400 owed and a target of 1500 give 1500. It is only
  // journalled here; no write of the register is tried.
  std::optional<double>& owed = _kept.back().owed.register_energy;
  owed = std::max(owed.value_or(*target), *target);
  write_journal();
}

void ChargeDeliveries::last_try() {
  // Set before the pass, since add_card reads it to decide whether a card that cannot be read
  // still holds the message back.
  _last = true;
  retry(true);
}

bool ChargeDeliveries::records_kept() {
  if (_journal.reserve_whole()) {
    if (std::exchange(_reserve_failed, false)) {
      _logger.info("The card has room for the records of a charge again: charges start again");
    }
    return true;
  }
  const double now = platform::clock().monotonic();
  // The pause applies only after a failed look, so the first shortage is acted on at once. In
  // between, the answer is false without touching the card.
  if (_reserve_failed && now < _next_reserve_look) {
    return false;
  }
  _next_reserve_look = now + RESERVE_PAUSE;
  if (_journal.fill_reserve()) {
    // Asks again instead of returning true, so that the return of the room is logged and the flag
    // cleared in the one branch above.
    return records_kept();
  }
  if (!std::exchange(_reserve_failed, true)) {
    _logger.error(records_not_kept_reason());
  }
  return false;
}

std::string ChargeDeliveries::records_not_kept_reason() const {
  return "No charge starts: the card has no room to keep a charge's records (" +
         _journal.reserve_file().string() + " cannot be made whole)";
}

bool ChargeDeliveries::holds(const std::string& session, const std::string& start) const {
  return std::any_of(_kept.begin(), _kept.end(), [&](const Kept& kept) {
    return kept.owed.session == session && kept.owed.start == start;
  });
}

// `kept` must still owe its message, which is written to without a check. No tag for the connector
// also settles the card, and the message goes as it is.
void ChargeDeliveries::add_card(Kept& kept) {
  if (kept.owed.card_settled) {
    return;
  }
  try {
    if (const auto tag = authorization::Authorization::instance().get_rfid_tag(kept.conn_id)) {
      (*kept.owed.message)["rfid_code"] = tag->tag_id;
      (*kept.owed.message)["rfid_name"] = tag->tag_name ? toolbox::Json(*tag->tag_name) : nullptr;
    }
  } catch (...) {
    // Throwing leaves the card unsettled and the message unsent, so a later try reads the binding
    // again.
    if (!_last) {
      throw;
    }
    _logger.warning("The end message of charge session " + kept.owed.session +
                    " goes without its card: " + current_error_text());
  }
  kept.owed.card_settled = true;
}

bool ChargeDeliveries::try_deliver(Kept& kept) {
  ChargeJournal::Entry& owed = kept.owed;
  // Call it only inside a catch block, as it reads the current error. The flag is shared by all
  // parts of the entry: if the end mark and the record both fail, the first is an ERROR line and
  // the second a DEBUG line.
  const auto failed = [&](const char* what) {
    const std::string text = std::string("Could not ") + what + " of charge session " +
                             owed.session + ". " + current_error_text();
    if (kept.failure_logged) {
      _logger.debug(text);
    } else {
      kept.failure_logged = true;
      _logger.error(text + ". Kept until the store takes it");
    }
  };
  if (owed.charge_end) {
    // The end as the OCPP client stamps a transaction that its charging process could not
    // close; a later charge's end marked meanwhile stands.
    SoftwareMeter& meter = kept.charge->meter();
    try {
      // An owed end of 1000 is written over a mark of 900 or none, but not over one of 1200. In
      // each case it is then no longer owed.
      const std::optional<double> marked = meter.charge_end();
      if (!marked || *marked < *owed.charge_end) {
        meter.mark_charge_end(*owed.charge_end);
      }
      owed.charge_end.reset();
    } catch (...) {
      failed("mark the end");
    }
  }
  if (owed.message) {
    std::unique_ptr<cloudiot::command::CommandBase> command;
    try {
      // Outside the inner try on purpose: a card that cannot be read must keep the message, while
      // the inner catch drops it.
      add_card(kept);
      try {
        command = cloudiot::command::rebuild_backlog_record(toolbox::dump_json(*owed.message));
      } catch (...) {
        // Nothing that a store does mends it.
        _logger.error("The end message of charge session " + owed.session +
                      " cannot be rebuilt, dropped: " + current_error_text());
        owed.message.reset();
      }
      if (command) {
        // False means the id was queued before, for instance by a process that ended before its
        // journal was rewritten. The message counts as delivered either way.
        if (!command->enqueue_once(kept.conn_id, once_id(owed))) {
          _logger.info("The end message of charge session " + owed.session + " was queued already");
        }
        owed.message.reset();
      }
    } catch (...) {
      failed("queue the end message");
    }
  }
  if (owed.record) {
    try {
      kept.charge->save(*owed.record);
      owed.record.reset();
    } catch (...) {
      failed("save the record");
    }
  }
  if (owed.register_energy) {
    SoftwareMeter& meter = kept.charge->meter();
    try {
      if (!meter.registered_at_least(*owed.register_energy)) {
        meter.flush();
      }
      // Looked at again after the flush: a flush that returns without an error but leaves the
      // register short keeps the figure owed.
      if (meter.registered_at_least(*owed.register_energy)) {
        owed.register_energy.reset();
      }
    } catch (...) {
      failed("write the energy register");
    }
  }
  return !owed.owes();
}

void ChargeDeliveries::write_journal() {
  std::vector<ChargeJournal::Entry> entries;
  entries.reserve(_kept.size());
  for (const Kept& kept : _kept) {
    entries.push_back(kept.owed);
  }
  try {
    _journal.write(entries);
    if (std::exchange(_journal_failed, false)) {
      _logger.info("The closed charges kept are in " + _journal.file().string() + " again");
    }
  } catch (...) {
    // Only the change from working to failing is logged. The flag also keeps retry() running until
    // a write succeeds.
    if (!std::exchange(_journal_failed, true)) {
      _logger.error("Could not write the closed charges kept to " + _journal.file().string() +
                    ": they are kept in memory only. " + current_error_text());
    }
  }
}

void ChargeDeliveries::keep_journal_aside() {
  try {
    if (const auto aside = _journal.keep_aside()) {
      _logger.error("The journal of closed charges as it was is kept as " + aside->string());
    }
  } catch (...) {
    _logger.error("The journal of closed charges cannot be kept aside: it is not written over. " +
                  current_error_text());
  }
  // What was taken of it is in the journal again at once.
  write_journal();
}

void ChargeDeliveries::file_fault() {
  if (!_fault_to_file) {
    return;
  }
  try {
    error_reporting::ErrorHandler().add_error(error_reporting::ErrorCode::METER, *_fault_to_file);
    // Cleared only after the registry took the fault; when add_error throws, the text stays for
    // the next pass.
    _fault_to_file.reset();
    _fault_filed = true;
  } catch (...) {
    _logger.debug("The fault of the kept charge is not filed yet. " + current_error_text());
  }
}

void ChargeDeliveries::resolve_fault() {
  if (!_fault_filed) {
    return;
  }
  try {
    error_reporting::ErrorHandler().resolve_error(error_reporting::ErrorCode::METER);
    // When the registry throws, the flag stays set, and retry() comes back for it even with
    // nothing kept.
    _fault_filed = false;
  } catch (...) {
    _logger.debug("The fault of the kept charge is not resolved yet. " + current_error_text());
  }
}

}  // namespace dcf::evse
