/*
 * Keeps the station's outgoing calls as JSON records in a Redis hash and hands them out by
 * ascending uid. On the way in, a payload is checked, given a uid from a persistent counter and
 * serialized; on the way out, the record's type name picks the payload family and the record is
 * rebuilt from its fields. A server record that fails this while the next call is looked for goes
 * to a second hash of dead letters. Beside the hash stands a store of held steps, which takes
 * transaction messages and removals that the server refuses, so lookups combine both. The counter
 * has to be raised above the existing uids before the first one is taken from it.
 */
#include "ocpp16/handlers/outbound_msg_handler.hpp"

#include <algorithm>
#include <limits>

#include "redis_utils/errors.hpp"
#include "redis_utils/reply.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::ocpp16 {

namespace {

using redis_utils::ReplyPtr;
using toolbox::Json;

// How often a write is tried again when its uid turns out to be taken.
constexpr int UID_ATTEMPTS = 5;

// The test for empty text is needed because all_of is true for an empty range. Length is not
// limited, so a text that passes can still be too large for uid_value.
bool is_uid(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Drops leading zeros, so "007" and "7" rank as equal. A text of zeros alone, or an empty one,
// becomes "0".
std::string_view significant(std::string_view uid) {
  const std::size_t first = uid.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view("0") : uid.substr(first);
}

// Whole-number order of two uids of any length.
bool uid_less(std::string_view a, std::string_view b) {
  const std::string_view sa = significant(a);
  const std::string_view sb = significant(b);
  // Without leading zeros the longer text is the larger number, and equal lengths compare digit by
  // digit. "9" comes before "10" because 1 digit is fewer than 2; plain text order would put "10"
  // first.
  return sa.size() != sb.size() ? sa.size() < sb.size() : sa < sb;
}

// The uid as a counter value; none when it is beyond the counter's range.
std::optional<std::int64_t> uid_value(std::string_view uid) {
  try {
    return toolbox::parse_int(uid);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

// The prefix appears only in log and error texts. The stored record has the bare name, and
// rebuild() works the family out from it again.
std::string_view family_prefix(PayloadFamilyKind family) {
  return family == PayloadFamilyKind::request ? "call." : "call_result.";
}

std::string type_text(std::string_view name, PayloadFamilyKind family) {
  return std::string(family_prefix(family)) + std::string(name);
}

// An absent member and a null one both read as none; anything else that is no 64-bit whole number,
// 3.0 included, throws.
std::optional<std::int64_t> optional_integer(const Json& record, std::string_view member) {
  const auto it = record.find(member);
  if (it == record.end() || it->is_null()) {
    return std::nullopt;
  }
  // An unsigned JSON number also counts as an integer here, so its size is tested first. Without
  // that, 9223372036854775808 would be converted to a negative number instead of being refused.
  if (it->is_number_integer() &&
      !(it->is_number_unsigned() &&
        it->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    return it->get<std::int64_t>();
  }
  throw TypeError("the member " + toolbox::py_repr_str(member) +
                  " is no whole number: " + toolbox::py_repr(*it));
}

// Restores the variant alternative that was queued. The indexes must stay in step with the order
// of the alternatives in OutboundPayload, since outbound_payload_family() reads the family from
// the index.
OutboundPayload build_payload(std::string_view name, PayloadFamilyKind family, const Json& dict) {
  if (family == PayloadFamilyKind::response) {
    return OutboundPayload(std::in_place_index<1>,
                           call_result::Family::from_field_dict(name, dict));
  }
  // Both forms of a StopTransaction are stored under one name, so the null id tells them apart. A
  // record with an id, or with the member missing, goes to the ordinary request's reader.
  if (name == StopTransactionWithoutId::NAME && dict.is_object()) {
    const auto id = dict.find("transaction_id");
    if (id != dict.end() && id->is_null()) {
      return OutboundPayload(std::in_place_index<2>,
                             StopTransactionWithoutId::from_field_dict(dict));
    }
  }
  return OutboundPayload(std::in_place_index<0>, call::Family::from_field_dict(name, dict));
}

// Refuses a payload that would be rebuilt as another record than itself.
void check_outbound(const OutboundPayload& payload) {
  const std::string_view name = outbound_payload_name(payload);
  // rebuild() has only the name to go by, so the name must lead back to the payload's own family.
  // A name that family_of does not know gives an empty optional, which equals no family and is
  // refused too.
  if (OutboundCallType::family_of(name) != outbound_payload_family(payload)) {
    throw TypeError(type_text(name, outbound_payload_family(payload)) +
                    " is no payload of the outbound path");
  }
}

std::optional<std::string> text_of(const ReplyPtr& reply) {
  return redis_utils::reply_text(reply.get());
}

}  // namespace

// ------------------------------------------------------------------ StopTransactionWithoutId

call::StopTransactionPayload StopTransactionWithoutId::with_transaction_id(
    std::int64_t transaction_id) const {
  return call::StopTransactionPayload(meter_stop, timestamp, transaction_id, reason, id_tag,
                                      transaction_data);
}

Json StopTransactionWithoutId::to_field_dict() const {
  // The 0 only fills the place of the id so that the ordinary request can produce its dictionary;
  // the next step overwrites it with null.
  Json dict = with_transaction_id(0).to_field_dict();
  dict["transaction_id"] = nullptr;
  return dict;
}

StopTransactionWithoutId StopTransactionWithoutId::from_field_dict(const Json& dict) {
  // Anything but an object yields end() here and so ends in the same TypeError as a missing id.
  const auto id = dict.is_object() ? dict.find("transaction_id") : dict.end();
  if (id == dict.end() || !id->is_null()) {
    throw TypeError(
        "StopTransactionWithoutId is built from a request whose transaction_id is null");
  }
  // Works on a copy in which 0 stands for the null, so the ordinary request's reader handles the
  // other fields. The 0 is then dropped, because only those other fields are moved out.
  Json with_id = dict;
  with_id["transaction_id"] = 0;
  call::StopTransactionPayload request = call::StopTransactionPayload::from_field_dict(with_id);
  return {request.meter_stop, std::move(request.timestamp), std::move(request.reason),
          std::move(request.id_tag), std::move(request.transaction_data)};
}

std::string StopTransactionWithoutId::repr() const {
  // The two text forms differ only where the transaction id stands.
  std::string zero = with_transaction_id(0).repr();
  // Ids 0 and 1 are both one digit long, so the two texts have equal length. That matters because
  // this form of std::mismatch does not check the end of the second range.
  const std::string one = with_transaction_id(1).repr();
  const auto at = std::mismatch(zero.begin(), zero.end(), one.begin()).first;
  // At the first difference stands the single digit 0, which is swapped for None:
  // "transaction_id=0" becomes "transaction_id=None".
  return zero.replace(at, at + 1, "None");
}

// Both sides get the same id, so only the remaining fields decide.
bool StopTransactionWithoutId::operator==(const StopTransactionWithoutId& other) const {
  return with_transaction_id(0) == other.with_transaction_id(0);
}

// -------------------------------------------------------------------- payloads and messages

std::string_view outbound_payload_name(const OutboundPayload& payload) {
  // The first two alternatives are variants themselves, and the ocpp::v16 function finds the
  // record inside them. The third is a plain struct and answers for itself.
  return std::visit(
      [](const auto& held) -> std::string_view {
        if constexpr (std::is_same_v<std::decay_t<decltype(held)>, StopTransactionWithoutId>) {
          return StopTransactionWithoutId::NAME;
        } else {
          return ocpp::v16::payload_name(held);
        }
      },
      payload);
}

PayloadFamilyKind outbound_payload_family(const OutboundPayload& payload) {
  // Only index 1 holds answers. The stop without an id, index 2, counts as a request like index 0.
  return payload.index() == 1 ? PayloadFamilyKind::response : PayloadFamilyKind::request;
}

Json outbound_field_dict(const OutboundPayload& payload) {
  return std::visit(
      [](const auto& held) -> Json {
        if constexpr (std::is_same_v<std::decay_t<decltype(held)>, StopTransactionWithoutId>) {
          return held.to_field_dict();
        } else {
          return ocpp::v16::to_field_dict(held);
        }
      },
      payload);
}

std::string outbound_payload_repr(const OutboundPayload& payload) {
  return std::visit(
      [](const auto& held) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(held)>, StopTransactionWithoutId>) {
          return held.repr();
        } else {
          return ocpp::v16::repr(held);
        }
      },
      payload);
}

Json OCPPMsg::to_json() const {
  Json record = Json::object();
  record["uid"] = uid;
  record["type"] = type();
  record["payload"] = outbound_field_dict(payload);
  // No connector is written as null rather than left out; optional_integer() reads either form
  // back as none.
  record["connector_id"] = connector_id ? Json(*connector_id) : Json(nullptr);
  record["store_response"] = store_response;
  return record;
}

std::string OCPPMsg::repr() const {
  return "OCPPMsg(uid=" + toolbox::py_repr_str(uid) +
         ", type=" + type_text(type(), outbound_payload_family(payload)) +
         ", payload=" + outbound_payload_repr(payload) +
         ", connector_id=" + (connector_id ? std::to_string(*connector_id) : "None") +
         ", store_response=" + (store_response ? "True" : "False") + ")";
}

// ------------------------------------------------------------------------ OutboundMsgHandler

bool is_transaction_message(const OutboundPayload& payload) {
  // MeterValues without a transaction id are treated like any other call: when the server refuses
  // them, enqueue() throws instead of holding them.
  if (const auto* values = outbound_payload_if<call::MeterValuesPayload>(payload)) {
    return values->transaction_id.has_value();
  }
  return outbound_payload_if<call::StartTransactionPayload>(payload) != nullptr ||
         outbound_payload_if<call::StopTransactionPayload>(payload) != nullptr ||
         outbound_payload_if<StopTransactionWithoutId>(payload) != nullptr;
}

OutboundMsgHandler::OutboundMsgHandler(std::string_view redis_persistent_sock)
    : _log(log::get_logger("OCPP_OutboundMsgHandler")),
      _ri(redis_persistent_sock),
      _held(OutboundHeld::of(redis_persistent_sock)) {}

std::string OutboundMsgHandler::enqueue(const OutboundPayload& payload,
                                        std::optional<std::int64_t> connector_id,
                                        bool store_response) {
  check_outbound(payload);
  const bool transaction = is_transaction_message(payload);
  // Held entries are handed out after the server's. If a StartTransaction is held and its
  // StopTransaction went to the hash, next() would offer the stop first, so later transaction
  // messages join the held ones.
  if (transaction && held_before()) {
    return hold(payload, connector_id, store_response, std::nullopt,
                "transaction messages before it are held");
  }
  try {
    OCPPMsg msg{take_uid(), payload, connector_id, store_response};
    // Must run before the write: afterwards the new entry would match its own type and connector
    // and be removed as a conflict.
    clean_conflicting_msgs(msg);
    _log.info("enqueue| Enqueueing msg: " + msg.repr());
    const std::string text = toolbox::dump_json(msg.to_json());
    for (int attempt = 1;; ++attempt) {
      // HSETNX answers 1 only when the field was free, so an entry already stored under this uid
      // is not overwritten.
      if (_ri.client().command({"HSETNX", QUEUE, msg.uid, text})->integer == 1) {
        return msg.uid;
      }
      if (attempt == UID_ATTEMPTS) {
        throw RuntimeError("enqueue| no free uid after " + std::to_string(attempt) + " tries");
      }
      _log.error("enqueue| uid " + msg.uid + " is taken, taking another");
      uid_taken();
      msg.uid = take_uid();
    }
  } catch (const redis_utils::ResponseError& e) {
    // For other calls the caller has to deal with the refusal. A transaction message is passed to
    // hold(), which takes a uid of its own for it.
    if (!transaction) {
      throw;
    }
    return hold(payload, connector_id, store_response, std::nullopt, e.what());
  }
}

std::string OutboundMsgHandler::hold(const OutboundPayload& payload,
                                     std::optional<std::int64_t> connector_id, bool store_response,
                                     std::optional<RecordChange> change, std::string_view refusal) {
  check_outbound(payload);
  // The uid comes from the held store and not from take_uid(), whose counter increment is itself a
  // write that a refusing server can reject.
  OCPPMsg msg{_held.take_uid(_ri), payload, connector_id, store_response};
  _log.info("enqueue| Enqueueing msg: " + msg.repr());
  _log.warning("enqueue| the server does not take msg " + msg.uid + " now (" +
               std::string(refusal) + "): held until it does, sent meanwhile");
  _held.hold(msg.uid, toolbox::dump_json(msg.to_json()), std::move(change));
  return msg.uid;
}

// With nothing held this costs no server call. A failed write is logged and not thrown, so callers
// go on with what is still held; a partial write also leaves the result true.
bool OutboundMsgHandler::held_before() {
  if (_held.empty()) {
    return false;
  }
  try {
    _held.write_to(_ri);
  } catch (const std::exception& e) {
    _log.error(std::string("enqueue| the held steps cannot be written: ") + e.what());
  }
  return !_held.empty();
}

std::optional<std::string> OutboundMsgHandler::stored_text(std::string_view uid) {
  return text_of(_ri.client().command({"HGET", QUEUE, uid}));
}

std::optional<OCPPMsg> OutboundMsgHandler::next(const std::function<bool(const OCPPMsg&)>& wanted) {
  // Called for its effect: steps that the server now takes are in the hash before its keys are
  // read below.
  held_before();
  if (_log.is_enabled_for(log::DEBUG)) {
    _log.debug("next| all_msgs: " + all_msgs_text());
  }
  std::vector<std::string> ordered;
  for (std::string& uid : redis_utils::reply_texts(_ri.client().command({"HKEYS", QUEUE}).get())) {
    // The server refused to delete this entry, so it still shows up among the keys. Offering it
    // again would send a call that has already been answered.
    if (!_held.empty() && _held.removal_owed(uid)) {
      continue;  // answered
    }
    // A field that is no number has no place in the uid order, so it is moved out at once, unless
    // its text is already gone.
    if (is_uid(uid)) {
      ordered.push_back(std::move(uid));
      continue;
    }
    if (const auto text = text_of(_ri.client().command({"HGET", QUEUE, uid}))) {
      dead_letter_unreadable(uid, *text, "the uid is no whole number");
    }
  }
  while (!ordered.empty()) {
    // Takes the smallest uid anew in each round instead of sorting them all, since the search
    // often ends at the first entry. The uid is moved out before erase() invalidates the iterator.
    const auto first = std::min_element(ordered.begin(), ordered.end(), uid_less);
    const std::string uid = std::move(*first);
    ordered.erase(first);
    const auto text = text_of(_ri.client().command({"HGET", QUEUE, uid}));
    if (!text) {
      continue;  // delivered and deleted meanwhile
    }
    std::optional<OCPPMsg> msg;
    try {
      // When this throws, msg stays empty and the loop goes on with the following uid. An entry
      // that `wanted` turns down also leads on, but stays queued.
      msg = rebuild(*text, true);
    } catch (const std::exception&) {
      dead_letter_unreadable(uid, *text, log::describe_current_exception());
    }
    if (msg && (!wanted || wanted(*msg))) {
      return msg;
    }
  }
  // Reached only when no entry of the server was taken. A held record that cannot be rebuilt is
  // dropped with an error line and gets no dead letter.
  for (const auto& [uid, text] : _held.entries()) {
    try {
      OCPPMsg msg = rebuild(text, true);
      if (!wanted || wanted(msg)) {
        return msg;
      }
    } catch (const std::exception&) {
      _log.error("next| dropped the unreadable held msg " + uid + ": " +
                 log::describe_current_exception());
      _held.answered(uid);
    }
  }
  return std::nullopt;
}

OCPPMsg OutboundMsgHandler::get_msg(std::string_view uid) {
  if (const auto text = stored_text(uid)) {
    return rebuild(*text, true);
  }
  for (const auto& [held_uid, text] : _held.entries()) {
    if (held_uid == uid) {
      return rebuild(text, true);
    }
  }
  throw KeyError(std::string(uid));
}

void OutboundMsgHandler::delete_(std::string_view uid) {
  // A held entry is settled in the held store alone, as the server has no record of it to delete.
  if (_held.answered(uid)) {
    return;
  }
  try {
    _ri.client().command({"HDEL", QUEUE, uid});
  } catch (const redis_utils::ResponseError& e) {
    _log.warning("delete| the server does not remove msg " + std::string(uid) + " now (" +
                 e.what() + "): held as removed until it does");
    // The entry is still in the hash. This note makes next(), uids() and
    // queued_stop_transactions() pass over it until the removal succeeds.
    _held.owe_removal(std::string(uid));
  }
}

OCPPMsg OutboundMsgHandler::pop(std::string_view uid) {
  redis_utils::Pipeline batch = _ri.pipeline(true);
  batch.hget(QUEUE, uid).hdel(QUEUE, uid);
  const std::vector<Json> replies = batch.execute();
  // The first reply belongs to the HGET and is no string when the field was absent.
  if (!replies.at(0).is_string()) {
    throw KeyError(std::string(uid));
  }
  return rebuild(replies[0].get_ref<const std::string&>(), true);
}

OCPPMsg OutboundMsgHandler::deserialize_msg(std::string_view msg) {
  return rebuild(msg, true);
}

std::vector<std::string> OutboundMsgHandler::uids() {
  std::vector<std::string> found =
      redis_utils::reply_texts(_ri.client().command({"HKEYS", QUEUE}).get());
  if (!_held.empty()) {
    // Answered entries awaiting removal are taken out and held ones added, so the list shows what
    // is still to be sent and not merely what the hash contains.
    std::erase_if(found, [this](const std::string& uid) { return _held.removal_owed(uid); });
    for (auto& [uid, text] : _held.entries()) {
      found.push_back(std::move(uid));
    }
  }
  return found;
}

std::vector<std::pair<std::string, OCPPMsg>> OutboundMsgHandler::msgs() {
  const ReplyPtr all = _ri.client().command({"HGETALL", QUEUE});
  std::vector<std::pair<std::string, OCPPMsg>> out;
  // HGETALL answers with fields and values in turn, hence the step of 2; texts are built with
  // their length because they may contain zero bytes.
  for (std::size_t i = 0; i + 1 < all->elements; i += 2) {
    const redisReply* field = all->element[i];
    const redisReply* value = all->element[i + 1];
    try {
      out.emplace_back(std::string(field->str, field->len),
                       rebuild(std::string_view(value->str, value->len), false));
    } catch (const std::exception&) {
      // Left for `next` to dead-letter when it reaches it.
    }
  }
  return out;
}

bool OutboundMsgHandler::is_queue_empty() {
  // Goes through uids() so that held entries count as queued and entries awaiting removal do not;
  // the length of the hash would tell neither.
  return uids().empty();
}

bool OutboundMsgHandler::move_to_dead_letter(std::string_view uid, std::string_view reason,
                                             int tries) {
  if (_held.answered(uid)) {
    return true;  // the server never took it: nothing to keep there
  }
  const auto text = text_of(_ri.client().command({"HGET", QUEUE, uid}));
  if (!text) {
    return false;
  }
  const std::optional<Json> record = toolbox::try_parse_json(*text);
  // Only a record that clearly names a type not worth keeping is deleted outright. One that does
  // not parse, or has no text under "type", falls through and is kept as a dead letter.
  if (record && record->is_object() && record->contains("type") && (*record)["type"].is_string() &&
      !kept_as_dead_letter((*record)["type"].get_ref<const std::string&>())) {
    _ri.client().command({"HDEL", QUEUE, uid});
    return true;
  }
  write_dead_letter(uid, *text, reason, tries);
  return true;
}

void OutboundMsgHandler::write_dead_letter(std::string_view uid, std::string_view text,
                                           std::string_view reason, int tries) {
  Json letter = Json::object();
  letter["uid"] = uid;
  letter["reason"] = reason;
  letter["tries"] = tries;
  letter["time"] = utc_now_text();
  // The record goes in as a text value and not as nested JSON, because it may be no valid JSON at
  // all.
  letter["record"] = text;
  redis_utils::Pipeline batch = _ri.pipeline(true);
  // The letter is queued ahead of the removal in a single batch. A letter already stored under the
  // same uid is replaced.
  batch.hset(DEAD_LETTER, uid, toolbox::dump_json(letter)).hdel(QUEUE, uid);
  batch.execute();
  trim_dead_letters();
}

void OutboundMsgHandler::trim_dead_letters() {
  // The usual case ends after this one count; the keys are fetched only when there are too many.
  if (_ri.client().command({"HLEN", DEAD_LETTER})->integer <= DEAD_LETTER_LIMIT) {
    return;
  }
  const ReplyPtr keys = _ri.client().command({"HKEYS", DEAD_LETTER});
  std::vector<std::string> uids;
  uids.reserve(keys->elements);
  for (std::size_t i = 0; i < keys->elements; ++i) {
    uids.emplace_back(keys->element[i]->str, keys->element[i]->len);
  }
  // Puts the smallest uids first. Fields that are no number can be among them, as next() moves
  // those here too; they are ranked by length and then by text.
  std::sort(uids.begin(), uids.end(),
            [](const std::string& a, const std::string& b) { return uid_less(a, b); });
  // With 103 letters and a limit of 100 the surplus is 3, so the first three in the order are
  // deleted.
  const std::size_t surplus = uids.size() - static_cast<std::size_t>(DEAD_LETTER_LIMIT);
  // The arguments are views into `uids`, which must stay unchanged until the command has been
  // sent.
  std::vector<std::string_view> args = {"HDEL", DEAD_LETTER};
  args.insert(args.end(), uids.begin(), uids.begin() + static_cast<std::ptrdiff_t>(surplus));
  _ri.client().command(args);
}

std::vector<QueuedStop> OutboundMsgHandler::queued_stop_transactions() {
  const ReplyPtr all = _ri.client().command({"HGETALL", QUEUE});
  std::vector<std::pair<std::string, std::string>> entries;
  for (std::size_t i = 0; i + 1 < all->elements; i += 2) {
    entries.emplace_back(std::string(all->element[i]->str, all->element[i]->len),
                         std::string(all->element[i + 1]->str, all->element[i + 1]->len));
  }
  for (auto& held : _held.entries()) {
    entries.push_back(std::move(held));
  }
  std::vector<QueuedStop> stops;
  for (const auto& [uid, text] : entries) {
    if (_held.removal_owed(uid)) {
      continue;  // answered
    }
    const std::optional<Json> record = toolbox::try_parse_json(text);
    // Comparing as JSON values lets a missing type, or one that is no text, simply fail to match
    // instead of throwing.
    if (!record || !record->is_object() ||
        record->value("type", Json()) != Json(StopTransactionWithoutId::NAME)) {
      continue;
    }
    const Json payload = record->value("payload", Json::object());
    try {
      const auto text_member = [&](std::string_view member) -> std::optional<std::string> {
        const auto it = payload.is_object() ? payload.find(member) : payload.end();
        return it != payload.end() && it->is_string() ? std::optional(it->get<std::string>())
                                                      : std::nullopt;
      };
      // A stop still without its id is stored with null and so appears here with no
      // transaction_id. A connector or transaction id of the wrong kind throws and leaves the
      // whole entry out.
      stops.push_back(
          {uid, optional_integer(*record, "connector_id"),
           payload.is_object() ? optional_integer(payload, "transaction_id") : std::nullopt,
           text_member("id_tag"), text_member("timestamp").value_or("")});
    } catch (const TypeError&) {
      // Not a stop that anyone could send; `next` dead-letters it.
    }
  }
  return stops;
}

// Writes nothing to the queue. If the caller's batch is never run, the uid stays unused and leaves
// a gap, which the order of the others does not mind.
OutboundMsgHandler::PreparedMsg OutboundMsgHandler::prepare(
    const OutboundPayload& payload, std::optional<std::int64_t> connector_id, bool store_response) {
  check_outbound(payload);
  OCPPMsg msg{take_uid(), payload, connector_id, store_response};
  _log.info("enqueue| Enqueueing msg: " + msg.repr());
  std::string text = toolbox::dump_json(msg.to_json());
  return {std::move(msg), std::move(text)};
}

void OutboundMsgHandler::add_to(redis_utils::Pipeline& pipeline, const PreparedMsg& prepared) {
  pipeline.hsetnx(QUEUE, prepared.msg.uid, prepared.text);
}

// Makes the next take_uid() compare the counter with the stored uids again. Merely counting on
// could run into one taken uid after another.
void OutboundMsgHandler::uid_taken() {
  _uid_counter_raised.store(false, std::memory_order_release);
}

std::string OutboundMsgHandler::take_uid() {
  // Once the counter is raised, threads pass here without the mutex; the acquire pairs with the
  // release store that follows the raise.
  if (!_uid_counter_raised.load(std::memory_order_acquire)) {
    std::lock_guard lock(_uid_mutex);
    // Another thread may have done the raise while this one waited for the lock. If the raise
    // throws, the flag stays false and the next call tries again.
    if (!_uid_counter_raised.load(std::memory_order_relaxed)) {
      raise_uid_counter();
      _uid_counter_raised.store(true, std::memory_order_release);
    }
  }
  std::string uid = std::to_string(_ri.incr(LAST_UID));
  // Keeps the held store informed of the uids given out here, since hold() takes its own from that
  // store.
  _held.note_uid(uid);
  return uid;
}

// Lifts the counter to the largest uid queued or dead-lettered, so that new uids follow every
// one of them (an older release took uids from the monotonic clock). Two instances raising at
// once only lift it further.
void OutboundMsgHandler::raise_uid_counter() {
  std::int64_t largest = 0;
  for (const std::string_view hash : {QUEUE, DEAD_LETTER}) {
    const ReplyPtr keys = _ri.client().command({"HKEYS", hash});
    for (std::size_t i = 0; i < keys->elements; ++i) {
      const std::string_view uid(keys->element[i]->str, keys->element[i]->len);
      // Fields that are no number, or exceed 64 bits, do not count towards the largest uid.
      if (const auto value = is_uid(uid) ? uid_value(uid) : std::nullopt) {
        largest = std::max(largest, *value);
      }
    }
  }
  const auto stored = text_of(_ri.client().command({"GET", LAST_UID}));
  const std::int64_t counter = stored ? uid_value(*stored).value_or(0) : 0;
  if (counter < largest) {
    // Adds the difference instead of setting a value, so increments made by others since the read
    // are kept. With 120 the largest uid and the counter at 100, it adds 20 and the next uid is
    // 121.
    _ri.incr(LAST_UID, largest - counter);
  }
}

void OutboundMsgHandler::clean_conflicting_msgs(const OCPPMsg& msg) {
  const bool debug = _log.is_enabled_for(log::DEBUG);
  if (debug) {
    _log.debug("_clean_conflicting_msgs| msg: " + msg.repr());
  }
  const std::string_view name = msg.type();
  // Other calls are never replaced, so they return before the whole hash is read.
  if (name != call::HeartbeatPayload::NAME && name != call::StatusNotificationPayload::NAME) {
    return;
  }
  const ReplyPtr all = _ri.client().command({"HGETALL", QUEUE});
  for (std::size_t i = 0; i + 1 < all->elements; i += 2) {
    const std::string uid(all->element[i]->str, all->element[i]->len);
    const std::string_view text(all->element[i + 1]->str, all->element[i + 1]->len);
    if (debug) {
      _log.debug("_clean_conflicting_msgs| Checking conflicting msg: " + printed_entry(text));
    }
    // Only the type and the connector decide; an entry unreadable beyond them is left to `next`.
    // A record that does not even hold the name is no candidate: most of a backlog is skipped
    // without being parsed.
    if (text.find(name) == std::string_view::npos) {
      continue;
    }
    // The name may also occur somewhere inside a payload, so the parsed type has the final say.
    const std::optional<Json> record = toolbox::try_parse_json(text);
    if (!record || !record->is_object() || record->value("type", Json()) != Json(name)) {
      continue;
    }
    std::optional<std::int64_t> connector_id;
    try {
      connector_id = optional_integer(*record, "connector_id");
    } catch (const TypeError&) {
      continue;
    }
    // Two absent connectors are equal, so a Heartbeat without one replaces earlier Heartbeats
    // without one. An absent connector does not match connector 0.
    if (connector_id == msg.connector_id) {
      _log.info("_clean_conflicting_msgs| Cleaning conflicting msg: " + printed_entry(text));
      // Deleting during the loop does not disturb it, because it walks a reply fetched beforehand.
      // delete_() also covers a server that refuses the removal.
      delete_(uid);
    }
  }
}

// Throws at the first member that does not fit, and callers use that to tell unreadable entries.
// Text made for log output passes with_lines as false, so that printing an entry adds no lines of
// its own.
OCPPMsg OutboundMsgHandler::rebuild(std::string_view text, bool with_lines) {
  const Json record = toolbox::parse_json(text);
  const bool lines = with_lines && _log.is_enabled_for(log::INFO);
  if (lines) {
    _log.info("deserialize_msg| Deserializing msg: " + toolbox::py_repr(record));
  }
  if (!record.is_object()) {
    throw TypeError(std::string("a queued record is a JSON object, not a JSON ") +
                    record.type_name());
  }
  const auto type = record.find("type");
  if (type == record.end()) {
    throw KeyError("type");
  }
  if (!type->is_string()) {
    throw TypeError("the member 'type' is no text: " + toolbox::py_repr(*type));
  }
  const std::string& name = type->get_ref<const std::string&>();
  const std::optional<PayloadFamilyKind> family = OutboundCallType::family_of(name);
  if (!family) {
    throw KeyError(name);
  }
  const auto payload = record.find("payload");
  if (payload == record.end()) {
    throw KeyError("payload");
  }
  if (lines) {
    _log.info("deserialize_msg| msg: " + toolbox::py_repr(*payload) + " of type " +
              type_text(name, *family));
  }
  const auto uid = record.find("uid");
  if (uid == record.end() || !uid->is_string()) {
    throw TypeError("the member 'uid' is no text");
  }
  bool store_response = false;
  // A missing or null member means that no sender waits for the answer; a value of any other type
  // than boolean is refused.
  if (const auto store = record.find("store_response");
      store != record.end() && !store->is_null()) {
    if (!store->is_boolean()) {
      throw TypeError("the member 'store_response' is no boolean: " + toolbox::py_repr(*store));
    }
    store_response = store->get<bool>();
  }
  return OCPPMsg{uid->get<std::string>(), build_payload(name, *family, *payload),
                 optional_integer(record, "connector_id"), store_response};
}

// An entry that cannot be rebuilt is shown as its quoted raw text, so one bad record does not stop
// the logging or the scan around it.
std::string OutboundMsgHandler::printed_entry(std::string_view text) {
  try {
    return rebuild(text, false).repr();
  } catch (const std::exception&) {
    return toolbox::py_repr_str(text);
  }
}

std::string OutboundMsgHandler::all_msgs_text() {
  const ReplyPtr all = _ri.client().command({"HGETALL", QUEUE});
  std::string out = "{";
  for (std::size_t i = 0; i + 1 < all->elements; i += 2) {
    // A size of 1 means that only the opening brace is there, so the first entry gets no comma.
    out += out.size() == 1 ? "" : ", ";
    out += toolbox::py_repr_str(std::string_view(all->element[i]->str, all->element[i]->len));
    out += ": ";
    out += printed_entry(std::string_view(all->element[i + 1]->str, all->element[i + 1]->len));
  }
  return out + "}";
}

void OutboundMsgHandler::dead_letter_unreadable(const std::string& uid, const std::string& text,
                                                const std::string& reason) {
  // Written before the log line, so that the line reports a move that has taken place. If the
  // write throws, no such line appears.
  write_dead_letter(uid, text, reason, 0);
  _log.error("next| moved the unreadable msg " + uid + " to " + std::string(DEAD_LETTER) + ": " +
             reason);
}

}  // namespace dcf::ocpp16
