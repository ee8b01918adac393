/*
 * Holds the queue entries and cached-transaction changes that the server refused, and replays them
 * in order once it takes writes again. OutboundHeld::of creates one instance per socket and loads
 * its journal through take_up. The methods that add or alter steps work on one ordered list under
 * the instance's mutex and end in changed(), which refreshes the lock-free empty flag and saves
 * the journal. write_to sends the list from the front, one script call per step, and stops at the
 * first step that does not go through. A running largest uid, raised by whatever is seen or given
 * out, keeps new uids above the old ones.
 */
#include "ocpp16/handlers/outbound_held.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <utility>

#include "ocpp16/handlers/outbound_msg_handler.hpp"
#include "ocpp16/handlers/transactions_cache_handler.hpp"
#include "redis_utils/errors.hpp"
#include "redis_utils/reply.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"
#include "toolbox/misc/journal_file.hpp"
#include "toolbox/text.hpp"

namespace dcf::ocpp16 {
namespace {

using toolbox::Json;

// One held step in one step of the server: the entry queued under its uid (refused with -1 when
// the uid is taken) with the counter raised to it, an answered entry removed, the record set or
// removed. The server refuses it whole when it refuses its first write.
constexpr std::string_view WRITE_STEP =
    "if ARGV[2] ~= '' then "
    "  if redis.call('HEXISTS', KEYS[1], ARGV[1]) == 1 then return -1 end "
    "  redis.call('HSET', KEYS[1], ARGV[1], ARGV[2]) "
    "  local last = tonumber(redis.call('GET', KEYS[3]) or '0') or 0 "
    "  if last < tonumber(ARGV[1]) then redis.call('SET', KEYS[3], ARGV[1]) end "
    "end "
    "if ARGV[3] == '1' then redis.call('HDEL', KEYS[1], ARGV[1]) end "
    "if ARGV[4] ~= '' then "
    "  if ARGV[5] == '1' then redis.call('HSET', KEYS[2], ARGV[4], ARGV[6]) "
    "  else redis.call('HDEL', KEYS[2], ARGV[4]) end "
    "end "
    "return 1";

constexpr std::string_view JOURNAL_NAME = "ocpp_outbound_held.json";
// The held steps are the items of the journal's "steps".
constexpr int JOURNAL_STEPS_LEVEL = 2;

std::mutex registry_mutex;  // guards registry and journal_folder
std::map<std::string, std::unique_ptr<OutboundHeld>, std::less<>> registry;
std::optional<std::filesystem::path> journal_folder;

// Reads a uid as a positive number and gives 0 for anything else: "17" gives 17, while "-3", "0"
// and text that does not parse give 0. Callers feed the result to std::max, where 0 leaves the
// last uid as it was, so a bad text needs no handling of its own there.
std::uint64_t uid_number(std::string_view uid) {
  try {
    const std::int64_t value = toolbox::parse_int(uid);
    return value > 0 ? static_cast<std::uint64_t>(value) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// Keeps "none" apart from an empty text: none becomes JSON null, which step_of reads back as none,
// while "" stays a text.
Json held_optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

// Takes effect for instances created afterwards; an instance that already exists keeps the
// journal, or the lack of one, that it was built with.
void OutboundHeld::keep_journal_in(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(registry_mutex);
  journal_folder = std::move(folder);
}

// The registry lock stays held through take_up, so a second thread asking for the same socket
// waits until the steps are loaded. The map owns each instance through a pointer and drops none
// here, so the returned reference stays valid as other sockets are added.
OutboundHeld& OutboundHeld::of(std::string_view socket) {
  std::lock_guard lock(registry_mutex);
  const auto found = registry.find(socket);
  if (found != registry.end()) {
    return *found->second;
  }
  std::optional<toolbox::JournalFile> journal;
  if (journal_folder) {
    journal.emplace(*journal_folder / JOURNAL_NAME, JOURNAL_STEPS_LEVEL,
                    toolbox::JournalFile::RESERVE_BYTES);
  }
  auto held = std::unique_ptr<OutboundHeld>(new OutboundHeld(std::move(journal)));
  held->take_up();
  return *registry.emplace(std::string(socket), std::move(held)).first->second;
}

OutboundHeld::OutboundHeld(std::optional<toolbox::JournalFile> journal)
    : _log(log::get_logger("OCPP_OutboundHeld")), _journal(std::move(journal)) {}

// One held step as the journal holds it; dcf::ValueError for a step that does not read. An
// absent member has its default; one of another type spoils the step.
OutboundHeld::Step OutboundHeld::step_of(const Json& json) {
  if (!json.is_object()) {
    throw ValueError("it is no object");
  }
  // A missing member and a null one both read as none, matching what save writes for absent
  // values; any other non-text type throws and so spoils the whole step.
  const auto text = [&](const char* name) -> std::optional<std::string> {
    const auto found = json.find(name);
    if (found == json.end() || found->is_null()) {
      return std::nullopt;
    }
    if (!found->is_string()) {
      throw ValueError(std::string("its \"") + name + "\" is no text");
    }
    return found->get<std::string>();
  };
  Step step{text("uid").value_or(""), text("entry")};
  if (const auto removal = json.find("removal"); removal != json.end()) {
    if (!removal->is_boolean()) {
      throw ValueError("its \"removal\" is neither true nor false");
    }
    step.removal = removal->get<bool>();
  }
  if (const auto connector = json.find("connector");
      connector != json.end() && !connector->is_null()) {
    if (!connector->is_number_integer()) {
      throw ValueError("its \"connector\" is no whole number");
    }
    step.change = RecordChange{connector->get<std::int64_t>(), text("record")};
  }
  // The script uses the uid as the queue's field name and compares it as a number with the
  // counter, so a step that touches the queue needs a positive one. A change alone is exempt:
  // set_record stores it with an empty uid.
  if ((step.entry || step.removal) && uid_number(step.uid) == 0) {
    throw ValueError("its \"uid\" is no queue uid: \"" + step.uid + "\"");
  }
  // For example, {"uid": "5", "entry": null, "removal": false} has a good uid but would make the
  // script do nothing, so it is refused.
  if (!step.entry && !step.removal && !step.change) {
    throw ValueError("it holds nothing to write");
  }
  return step;
}

void OutboundHeld::take_up() {
  if (!_journal) {
    return;
  }
  // Faults are gathered rather than logged on the spot, because finding any of them also decides
  // below whether the old file is kept aside and the journal written anew.
  std::vector<std::string> faults;
  try {
    toolbox::JournalFile::Read read = _journal->read();
    faults = std::move(read.faults);
    const Json& journal = read.document;
    const auto steps = journal.is_object() ? journal.find("steps") : journal.end();
    // A null document counts as nothing to take up and raises no fault; any other document without
    // a "steps" array does.
    if (!journal.is_null() && (steps == journal.end() || !steps->is_array())) {
      faults.push_back(_journal->file().string() + " holds no held steps");
    }
    // This lock ends with the try block. It has to, since the mutex is not recursive and is taken
    // again below for the rest of the work.
    std::lock_guard lock(_mutex);
    if (journal.is_object() && journal.contains("last_uid")) {
      const Json& last = journal["last_uid"];
      if (last.is_string()) {
        _last_uid = uid_number(last.get<std::string>());
      } else {
        faults.push_back("the \"last_uid\" of " + _journal->file().string() + " is no text");
      }
    }
    if (steps != journal.end() && steps->is_array()) {
      for (std::size_t i = 0; i < steps->size(); ++i) {
        // The inner try confines a bad step to itself: if the second of three steps does not read,
        // the first and third are still taken, in their order.
        try {
          Step step = step_of((*steps)[i]);
          // Raising the last uid from the steps as well covers a missing or too small "last_uid":
          // with steps 12 and 14 and no "last_uid", the next uid given out is at least 15.
          _last_uid = std::max(_last_uid, uid_number(step.uid));
          _steps.push_back(std::move(step));
        } catch (const std::exception& e) {
          faults.push_back("step " + std::to_string(i + 1) + " of " + _journal->file().string() +
                           " is left out: " + e.what());
        }
      }
    }
  } catch (const std::exception& e) {
    faults.push_back(_journal->file().string() + " cannot be taken up: " + e.what());
  }
  std::lock_guard lock(_mutex);
  if (!_journal->fill_reserve()) {
    _log.error("take_up| no room for the reserve " + _journal->reserve_file().string() +
               ": what the server refuses may not reach the journal");
  }
  if (!_steps.empty()) {
    _log.warning("take_up| " + std::to_string(_steps.size()) +
                 " steps that the server refused before, from " + _journal->file().string());
  }
  // The flag is set directly instead of through changed(), because a journal that read without
  // faults already matches the steps and needs no writing.
  _empty.store(_steps.empty(), std::memory_order_release);
  if (faults.empty()) {
    return;
  }
  for (const std::string& fault : faults) {
    _log.error("take_up| " + fault);
  }
  // Keeping the old file aside has to come before save(), which replaces the journal or, when no
  // step could be taken, removes it.
  try {
    if (const auto aside = _journal->keep_aside()) {
      _log.error("take_up| the journal as it was is kept as " + aside->string());
    }
  } catch (const std::exception& e) {
    _log.error(std::string("take_up| the journal cannot be kept aside: it is not written over. ") +
               e.what());
  }
  // What was taken of it is in the journal again at once.
  save();
}

// Failures are caught here, so callers go on with the steps in memory. With no steps left the file
// is removed, and the last uid stored in it goes too; after a restart take_uid then builds on the
// server's counter.
void OutboundHeld::save() {
  if (!_journal) {
    return;
  }
  try {
    if (_steps.empty()) {
      _journal->remove();
    } else {
      Json steps = Json::array();
      for (const Step& step : _steps) {
        Json json = Json::object();
        json["uid"] = step.uid;
        json["entry"] = held_optional_text(step.entry);
        json["removal"] = step.removal;
        json["connector"] = step.change ? Json(step.change->connector_id) : Json(nullptr);
        json["record"] = step.change ? held_optional_text(step.change->record) : Json(nullptr);
        steps.push_back(std::move(json));
      }
      Json journal = Json::object();
      // Written as text because take_up accepts "last_uid" in that form and reports a number as a
      // fault.
      journal["last_uid"] = std::to_string(_last_uid);
      journal["steps"] = std::move(steps);
      _journal->write(toolbox::dump_json(journal) + "\n");
    }
    // The flag turns repeated failures into one report per change of state: three failed saves
    // followed by a good one log one error and one recovery line.
    if (std::exchange(_journal_failed, false)) {
      _log.info("save| the held steps are in " + _journal->file().string() + " again");
    }
  } catch (const std::exception& e) {
    if (!std::exchange(_journal_failed, true)) {
      _log.error("save| the held steps cannot be written to " + _journal->file().string() +
                 ", kept in memory only: " + e.what());
    }
  }
}

// The caller must hold the mutex. The release store pairs with the acquire load in empty(), which
// reads the flag without the lock.
void OutboundHeld::changed() {
  _empty.store(_steps.empty(), std::memory_order_release);
  save();
}

// The server is asked before the lock is taken, so a slow reply does not hold up other threads
// using the held steps. The larger of both numbers is then raised by one under the lock: counter
// 41 and last uid 43 give 44. The new number is recorded at once, so two concurrent callers get
// different uids even if both read the same counter.
std::string OutboundHeld::take_uid(const redis_utils::RedisInterface& ri) {
  std::uint64_t counter = 0;
  try {
    const auto stored =
        redis_utils::reply_text(ri.client().command({"GET", OutboundMsgHandler::LAST_UID}).get());
    counter = stored ? uid_number(*stored) : 0;
  } catch (const std::exception& e) {
    _log.error(std::string("take_uid| the counter cannot be read, the last uid known goes on: ") +
               e.what());
  }
  std::lock_guard lock(_mutex);
  _last_uid = std::max(_last_uid, counter) + 1;
  return std::to_string(_last_uid);
}

void OutboundHeld::note_uid(std::string_view uid) {
  std::lock_guard lock(_mutex);
  _last_uid = std::max(_last_uid, uid_number(uid));
}

void OutboundHeld::hold(std::string uid, std::string entry, std::optional<RecordChange> change) {
  std::lock_guard lock(_mutex);
  // This must come before the push below, which moves the uid away.
  _last_uid = std::max(_last_uid, uid_number(uid));
  _steps.push_back({std::move(uid), std::move(entry), false, std::move(change)});
  changed();
}

// Searches from the newest step, because steps are written in order and the last change of a
// connector decides its final record. Changing that step in place keeps the list from growing with
// each update, and an entry in the same step keeps its position.
void OutboundHeld::set_record(RecordChange change) {
  std::lock_guard lock(_mutex);
  for (auto step = _steps.rbegin(); step != _steps.rend(); ++step) {
    if (step->change && step->change->connector_id == change.connector_id) {
      step->change->record = std::move(change.record);
      changed();
      return;
    }
  }
  // With no uid, entry or removal, the script skips the queue and touches the connector's record
  // alone.
  _steps.push_back({"", std::nullopt, false, std::move(change)});
  changed();
}

void OutboundHeld::owe_removal(std::string uid) {
  std::lock_guard lock(_mutex);
  _steps.push_back({std::move(uid), std::nullopt, true, std::nullopt});
  changed();
}

bool OutboundHeld::answered(std::string_view uid) {
  std::lock_guard lock(_mutex);
  // Requiring an entry passes over steps that merely owe a removal under the same uid, and steps
  // whose entry was answered earlier, so a second call for one uid returns false.
  const auto found = std::find_if(_steps.begin(), _steps.end(),
                                  [&](const Step& step) { return step.entry && step.uid == uid; });
  if (found == _steps.end()) {
    return false;
  }
  found->entry.reset();
  // A step that still carries a change stays in its place; without its entry, write_to sends just
  // the record part.
  if (!found->change) {
    _steps.erase(found);
  }
  changed();
  return true;
}

std::vector<std::pair<std::string, std::string>> OutboundHeld::entries() const {
  std::lock_guard lock(_mutex);
  std::vector<std::pair<std::string, std::string>> found;
  for (const Step& step : _steps) {
    if (step.entry) {
      found.emplace_back(step.uid, *step.entry);
    }
  }
  return found;
}

bool OutboundHeld::holds_entry(std::string_view uid) const {
  std::lock_guard lock(_mutex);
  return std::any_of(_steps.begin(), _steps.end(),
                     [&](const Step& step) { return step.entry && step.uid == uid; });
}

bool OutboundHeld::removal_owed(std::string_view uid) const {
  std::lock_guard lock(_mutex);
  return std::any_of(_steps.begin(), _steps.end(),
                     [&](const Step& step) { return step.removal && step.uid == uid; });
}

std::optional<std::optional<std::string>> OutboundHeld::record(std::int64_t connector_id) const {
  std::lock_guard lock(_mutex);
  for (auto step = _steps.rbegin(); step != _steps.rend(); ++step) {
    if (step->change && step->change->connector_id == connector_id) {
      // The inner optional is wrapped as it is: a held removal comes back as a filled outer value
      // with nothing inside, which differs from the empty outer value returned below when no
      // change is held.
      return step->change->record;
    }
  }
  return std::nullopt;
}

// Walking backwards makes the first change met for a connector its latest. Held changes for
// connectors 1, 2 and 1 again give the third and then the second, so the result runs newest first.
std::vector<RecordChange> OutboundHeld::records() const {
  std::lock_guard lock(_mutex);
  std::vector<RecordChange> latest;
  for (auto step = _steps.rbegin(); step != _steps.rend(); ++step) {
    if (step->change && std::none_of(latest.begin(), latest.end(), [&](const RecordChange& seen) {
          return seen.connector_id == step->change->connector_id;
        })) {
      latest.push_back(*step->change);
    }
  }
  return latest;
}

bool OutboundHeld::replace_record(std::int64_t connector_id, std::string_view expected,
                                  std::string replacement) {
  std::lock_guard lock(_mutex);
  for (auto step = _steps.rbegin(); step != _steps.rend(); ++step) {
    if (step->change && step->change->connector_id == connector_id) {
      // A held removal has no text and so equals no expected text, not even an empty one. The
      // comparison and the replacement share one lock, so no other change can slip in between, and
      // older changes of the connector are not looked at.
      if (step->change->record != expected) {
        return false;
      }
      step->change->record = std::move(replacement);
      changed();
      return true;
    }
  }
  return false;
}

void OutboundHeld::write_to(const redis_utils::RedisInterface& ri) {
  if (empty()) {
    return;
  }
  // The lock is held across the server calls, so the step being sent cannot be altered or answered
  // halfway; other callers wait until the run ends.
  std::lock_guard lock(_mutex);
  std::size_t written = 0;
  bool renamed = false;
  for (; written < _steps.size(); ++written) {
    Step& step = _steps[written];
    // An empty field tells the script to leave the transactions hash alone. With a change, the
    // flag below picks set or delete: connector 2 without a record sends "2", "0" and "", which
    // deletes field 2.
    const std::string field = step.change ? std::to_string(step.change->connector_id) : "";
    const bool sets = step.change && step.change->record;
    const std::string_view args[] = {"EVAL",
                                     WRITE_STEP,
                                     "3",
                                     OutboundMsgHandler::QUEUE,
                                     TransactionsCacheHandler::TRANSACTIONS,
                                     OutboundMsgHandler::LAST_UID,
                                     step.uid,
                                     step.entry ? std::string_view(*step.entry) : "",
                                     step.removal ? "1" : "0",
                                     field,
                                     sets ? "1" : "0",
                                     sets ? std::string_view(*step.change->record) : ""};
    redis_utils::ReplyPtr reply;
    try {
      reply = ri.client().command(args);
    } catch (const redis_utils::ResponseError& e) {
      _log.debug(std::string("write_to| the server still refuses: ") + e.what());
      // Later steps are not tried after a refusal, since sending them first would break the order
      // in which they were taken.
      break;
    }
    // The script returns -1 before its first write, so nothing of this step has reached the server
    // and it can be sent again under another uid.
    if (reply->integer < 0) {
      // Taken meanwhile: the entry goes under the next uid (its caller no longer finds its
      // answer, the entry still goes out).
      _log.error("write_to| uid " + step.uid + " is taken, the held entry takes another");
      std::uint64_t counter = 0;
      if (const auto stored = redis_utils::reply_text(
              ri.client().command({"GET", OutboundMsgHandler::LAST_UID}).get())) {
        counter = uid_number(*stored);
      }
      // With uid 20 taken, a counter of 25 and a last uid of 22, the entry gets 26.
      _last_uid = std::max(_last_uid, counter) + 1;
      const std::string uid = std::to_string(_last_uid);
      // The stored text carries the uid too, so it is rewritten to match the new field name; a
      // text that does not parse is kept unchanged.
      if (std::optional<Json> record = toolbox::try_parse_json(*step.entry)) {
        (*record)["uid"] = uid;
        step.entry = toolbox::dump_json(*record);
      }
      step.uid = uid;
      renamed = true;
      // The step is not counted as written: it stays at the front of the list and goes out under
      // its new uid at the next call.
      break;
    }
  }
  if (written > 0) {
    _log.info("write_to| the server took " + std::to_string(written) + " held steps");
    // Steps are counted only when taken, so the count is also the length of the finished prefix:
    // if the third of five is refused, the first two are erased.
    _steps.erase(_steps.begin(), _steps.begin() + static_cast<std::ptrdiff_t>(written));
  }
  // The journal is saved once for the whole run, and also when nothing was written but a uid
  // changed, so that a restart takes up the new uid.
  if (written > 0 || renamed) {
    changed();
  }
}

}  // namespace dcf::ocpp16
