/*
 * Keeps one JSON record per connector in a Redis hash, so that a transaction cut off by a restart
 * can be found and closed afterwards. Readers lay the changes held by the outbound queue over what
 * the server returns. Writers replace the record whole, edit it by compare-and-set, or send it in
 * one batch with an outbound message. A write that the server answers with an error is held, and
 * later writes for the same connector line up behind it. Keep-alive threads call back into the
 * handler to refresh their records; their map is guarded by a mutex that is released before a
 * thread is joined.
 */
#include "ocpp16/handlers/transactions_cache_handler.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include "ocpp16/ocpp_constants.hpp"
#include "ocpp16/text_enums.hpp"
#include "platform/clock.hpp"
#include "redis_utils/errors.hpp"
#include "redis_utils/reply.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::ocpp16 {

namespace {

using toolbox::Json;

// Writes the replacement (ARGV[3]) into the field (ARGV[1]) only while the field still holds the
// expected text (ARGV[2]): one step on the server.
constexpr std::string_view COMPARE_AND_SET =
    "if redis.call('HGET', KEYS[1], ARGV[1]) == ARGV[2] then "
    "redis.call('HSET', KEYS[1], ARGV[1], ARGV[3]) return 1 end return 0";

// How often a change is read and tried again when the record changed between read and write.
constexpr int CHANGE_ATTEMPTS = 8;
// How often a one-step write is tried again when its uid turns out to be taken.
constexpr int UID_ATTEMPTS = 5;

// Has to list every name that to_json writes: from_json refuses names not found here, so a member
// added there alone would make each newly stored record unreadable.
constexpr std::array<std::string_view, 7> MEMBERS{
    "id_tag", "start", "last_alive", "transaction_id", "end", "reason", "meter_alive"};

// A member that is present but null fails the text check, so it is reported as a wrong type and
// not as missing.
std::string required_text(const Json& json, std::string_view member) {
  const auto it = json.find(member);
  if (it == json.end()) {
    throw TypeError("TransactionData is missing the required field " +
                    toolbox::py_repr_str(member));
  }
  if (!it->is_string()) {
    throw TypeError("TransactionData: field " + toolbox::py_repr_str(member) +
                    " takes a text, not " + toolbox::py_repr(*it));
  }
  return it->get<std::string>();
}

// A member that holds a whole number of 64 bits (dcf::TypeError otherwise).
std::int64_t whole_number(const Json& value, std::string_view member) {
  // An unsigned value above the signed maximum would wrap to a negative number:
  // 9223372036854775808 is refused here, where a plain conversion would give -9223372036854775808.
  // A number written with a fraction, such as 5.0, is no integer for the JSON library and is
  // refused too.
  if (!value.is_number_integer() ||
      (value.is_number_unsigned() &&
       value.get<std::uint64_t>() >
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    throw TypeError("TransactionData: field " + toolbox::py_repr_str(member) +
                    " takes a whole number, not " + toolbox::py_repr(value));
  }
  return value.get<std::int64_t>();
}

// The connector id that a field names (dcf::ValueError for a field that names none).
std::int64_t parse_connector(std::string_view field) {
  return toolbox::parse_int(field);
}

std::optional<std::string> text_of(const redis_utils::ReplyPtr& reply) {
  return redis_utils::reply_text(reply.get());
}

}  // namespace

// ---------------------------------------------------------------------------- TransactionData

Json TransactionData::to_json() const {
  Json json = Json::object();
  json["id_tag"] = id_tag;
  json["start"] = start;
  json["last_alive"] = last_alive;
  json["transaction_id"] = transaction_id ? Json(*transaction_id) : Json(nullptr);
  json["end"] = end ? Json(*end) : Json(nullptr);
  // Stored in the wire form, because from_json reads it back through enum_from_text; repr uses
  // to_string instead, for the log.
  json["reason"] = reason ? Json(wire_text(*reason)) : Json(nullptr);
  json["meter_alive"] = meter_alive ? Json(*meter_alive) : Json(nullptr);
  return json;
}

// The result is both the stored value and the text that change_record compares with what it read.
// A record stored without meter_alive comes back with that member as null, so even a change that
// alters nothing then leads to one write.
std::string TransactionData::to_text() const {
  return toolbox::dump_json(to_json());
}

TransactionData TransactionData::from_json(const Json& json) {
  if (!json.is_object()) {
    throw TypeError(std::string("TransactionData is built from a JSON object, not a JSON ") +
                    json.type_name());
  }
  // Refusing unknown members also protects them: a changed record is written back from the struct
  // alone, so a member the struct has no place for would vanish at the next keep-alive.
  for (const auto& [key, value] : json.items()) {
    if (std::find(MEMBERS.begin(), MEMBERS.end(), key) == MEMBERS.end()) {
      throw TypeError("TransactionData got an unexpected field " + toolbox::py_repr_str(key));
    }
  }
  // Initialisers in braces run in order, so with several faulty members the exception names the
  // first of these three. The optional members start out empty and are filled below only when they
  // hold a value.
  TransactionData record{.id_tag = required_text(json, "id_tag"),
                         .start = required_text(json, "start"),
                         .last_alive = required_text(json, "last_alive")};
  const auto id = json.find("transaction_id");
  if (id == json.end()) {
    throw TypeError("TransactionData is missing the required field 'transaction_id'");
  }
  if (!id->is_null()) {
    record.transaction_id = whole_number(*id, "transaction_id");
  }
  // Missing and null are treated alike for this and the two members below, which lets records
  // stored without them still be read.
  if (const auto meter = json.find("meter_alive"); meter != json.end() && !meter->is_null()) {
    record.meter_alive = whole_number(*meter, "meter_alive");
  }
  if (const auto end = json.find("end"); end != json.end() && !end->is_null()) {
    if (!end->is_string()) {
      throw TypeError("TransactionData: field 'end' takes a text, not " + toolbox::py_repr(*end));
    }
    record.end = end->get<std::string>();
  }
  if (const auto reason = json.find("reason"); reason != json.end() && !reason->is_null()) {
    if (!reason->is_string()) {
      throw TypeError("TransactionData: field 'reason' takes a text, not " +
                      toolbox::py_repr(*reason));
    }
    record.reason = enum_from_text<Reason>(reason->get_ref<const std::string&>());
  }
  return record;
}

std::string TransactionData::repr() const {
  const auto text = [](const std::optional<std::string>& value) {
    return value ? toolbox::py_repr_str(*value) : std::string("None");
  };
  return "TransactionData(id_tag=" + toolbox::py_repr_str(id_tag) +
         ", start=" + toolbox::py_repr_str(start) +
         ", last_alive=" + toolbox::py_repr_str(last_alive) +
         ", transaction_id=" + (transaction_id ? std::to_string(*transaction_id) : "None") +
         ", end=" + text(end) + ", reason=" + (reason ? to_string(*reason) : "None") +
         ", meter_alive=" + (meter_alive ? std::to_string(*meter_alive) : "None") + ")";
}

// -------------------------------------------------------------------- UpdateTransactionThread

UpdateTransactionThread::UpdateTransactionThread(TransactionsCacheHandler& transactions_cache,
                                                 std::int64_t connector_id)
    : StopEventThread("UpdateTransactionThread"), _tc(transactions_cache), _conn_id(connector_id) {}

// The join has to happen here and not in a base destructor: run() uses _tc and _conn_id, which are
// gone once this class's part of the object is destroyed. A pass under way is finished first, so
// destruction can last as long as one refresh.
UpdateTransactionThread::~UpdateTransactionThread() {
  if (is_alive()) {
    stop();
  }
  try {
    join();
  } catch (const RuntimeError&) {
    // never started
  }
}

void UpdateTransactionThread::run() {
  while (!_stop_event.is_set()) {
    try {
      // The result is ignored because false is normal here: the thread is started before the
      // record is written, so its first pass may find nothing, and after a removal it finds
      // nothing either. The loop goes on until it is stopped.
      _tc.refresh_last_alive(_conn_id);
    } catch (const std::exception&) {
      _log.exception("run| refresh of connector " + std::to_string(_conn_id) + " failed");
    }
    // The period counts from the end of a pass, so two stamps lie five seconds plus the length of
    // a refresh apart.
    _stop_event.wait(KEEP_ALIVE_PERIOD);
  }
}

// ------------------------------------------------------------------- TransactionsCacheHandler

TransactionsCacheHandler::TransactionsCacheHandler(std::string_view redis_persistent_sock,
                                                   MeasurerAdapter& measurer_adapter, Seams seams)
    : _log(log::get_logger("OCPP_TransactionsCacheHandler")),
      _ri(redis_persistent_sock),
      _ma(measurer_adapter),
      _queue(redis_persistent_sock),
      _seams(std::move(seams)) {}

// The threads use this object's Redis connection, meter adapter and queue, so they must have ended
// before those members are destroyed. The map is swapped out first so that the mutex is free while
// the joins wait.
TransactionsCacheHandler::~TransactionsCacheHandler() {
  std::map<std::int64_t, std::unique_ptr<UpdateTransactionThread>> threads;
  {
    std::lock_guard lock(_threads_mutex);
    threads.swap(_update_last_alive_threads);
  }
  threads.clear();  // each stops and joins
}

std::vector<std::pair<std::string, TransactionData>>
TransactionsCacheHandler::get_cached_transactions() {
  const redis_utils::ReplyPtr all = _ri.client().command({"HGETALL", TRANSACTIONS});
  std::vector<std::pair<std::string, std::string>> stored;
  // HGETALL answers with one flat list, field then value: four elements give the pairs (0,1) and
  // (2,3). The bound also covers an empty hash. Texts are built from their length, so a zero byte
  // inside a value does not cut it short.
  for (std::size_t i = 0; i + 1 < all->elements; i += 2) {
    stored.emplace_back(std::string(all->element[i]->str, all->element[i]->len),
                        std::string(all->element[i + 1]->str, all->element[i + 1]->len));
  }
  // The held changes over the server's records.
  for (const RecordChange& change : _queue.held().records()) {
    const std::string field = std::to_string(change.connector_id);
    const auto found = std::find_if(stored.begin(), stored.end(),
                                    [&](const auto& entry) { return entry.first == field; });
    // A held change without a record is a removal. With A for connector 1 and B for connector 2 on
    // the server, a held removal of 1 and a held record C for 3, the result is B for 2 and C for
    // 3.
    if (!change.record) {
      if (found != stored.end()) {
        stored.erase(found);
      }
    } else if (found != stored.end()) {
      found->second = *change.record;
    } else {
      stored.emplace_back(field, *change.record);
    }
  }
  std::vector<std::pair<std::string, TransactionData>> records;
  for (auto& [field, text] : stored) {
    try {
      // Called for its check alone. Callers can then parse the field of any returned entry again
      // without handling an error.
      parse_connector(field);  // a field that names no connector is left out too
      // The record is parsed before the field is moved from, since std::move is only a cast until
      // the entry is constructed. The handler below can therefore still name the connector when
      // parsing fails.
      records.emplace_back(std::move(field), TransactionData::from_json(toolbox::parse_json(text)));
    } catch (const std::exception&) {
      _log.error("get_cached_transactions| left out the record of connector " + field + ": " +
                 log::describe_current_exception());
    }
  }
  return records;
}

std::optional<TransactionData> TransactionsCacheHandler::get_cached_transaction(
    std::int64_t connector_id) {
  const std::optional<std::string> text = stored_text(connector_id);
  if (!text) {
    return std::nullopt;
  }
  // Stands outside the try, so text that is not JSON reaches the caller as an exception, while
  // JSON of the wrong shape reads as no record. change_record makes the same split.
  const Json json = toolbox::parse_json(*text);
  try {
    return TransactionData::from_json(json);
  } catch (const TypeError&) {
    return std::nullopt;
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

// Reads the whole hash on each call. When two connectors carry the same tag, the store's order
// decides which one is returned.
std::optional<std::int64_t> TransactionsCacheHandler::get_conn_id_by_id_tag(
    std::string_view id_tag) {
  for (const auto& [field, record] : get_cached_transactions()) {
    if (record.id_tag == id_tag) {
      return parse_connector(field);
    }
  }
  return std::nullopt;
}

std::pair<std::optional<std::int64_t>, std::optional<TransactionData>>
TransactionsCacheHandler::get_transaction_by_id(std::int64_t transaction_id) {
  for (auto& [field, record] : get_cached_transactions()) {
    // An empty optional never equals a number, so a record still without its transaction id is not
    // found by any id, 0 included.
    if (record.transaction_id == transaction_id) {
      return {parse_connector(field), std::move(record)};
    }
  }
  return {std::nullopt, std::nullopt};
}

// An empty result has two meanings: no record, or a record whose start has no id yet.
// has_active_transaction tells them apart.
std::optional<std::int64_t> TransactionsCacheHandler::get_transaction_id(std::int64_t conn_id) {
  const auto record = get_cached_transaction(conn_id);
  return record ? record->transaction_id : std::nullopt;
}

std::optional<std::string> TransactionsCacheHandler::get_transaction_id_tag(std::int64_t conn_id) {
  auto record = get_cached_transaction(conn_id);
  return record ? std::optional<std::string>(std::move(record->id_tag)) : std::nullopt;
}

// A record without a transaction id counts as active. JSON that from_json refuses does not, and
// text that is not JSON raises.
bool TransactionsCacheHandler::has_active_transaction(std::int64_t connector_id) {
  return get_cached_transaction(connector_id).has_value();
}

void TransactionsCacheHandler::add_transaction(std::int64_t connector_id,
                                               std::optional<std::int64_t> transaction_id,
                                               const std::string& id_tag, bool update) {
  // One stamp serves both members, so a new record has start equal to last_alive. The meter is
  // read before anything is changed: if that raises, the earlier record and its keep-alive stay as
  // they were.
  const std::string stamp = utc_now_text();
  const TransactionData record{.id_tag = id_tag,
                               .start = stamp,
                               .last_alive = stamp,
                               .transaction_id = transaction_id,
                               .meter_alive = _ma.get_meter_value(connector_id)};
  _log.info("add_transaction| transaction_data: " + record.repr());
  // The earlier thread is joined before the new record is written. With `update` false, it would
  // otherwise go on refreshing the new record and make keep_alive_running report true for it.
  retire_keep_alive(connector_id);
  // Without `update` no thread runs for the record, so get_dead_transactions treats it as cut off.
  if (update) {
    write_running_record(connector_id, [&] { update_transaction(connector_id, record); });
  } else {
    update_transaction(connector_id, record);
  }
}

// Overwrites without comparing. A change_record that read the earlier text fails its compare
// afterwards and starts again from this record.
void TransactionsCacheHandler::update_transaction(std::int64_t conn_id,
                                                  const TransactionData& transaction_data) {
  write_record({conn_id, transaction_data.to_text()});
}

void TransactionsCacheHandler::remove_transaction(std::int64_t connector_id) {
  // The removal comes first and the thread is only signalled afterwards. A refresh in between
  // finds no record, or fails its compare, and cannot bring the record back.
  write_record({connector_id, std::nullopt});
  stop_keep_alive(connector_id, true);
}

void TransactionsCacheHandler::write_record(RecordChange change) {
  OutboundHeld& held = _queue.held();
  if (!held.empty()) {
    // Gives the held changes another chance before this one. Only a change still held for the same
    // connector makes this one wait; held changes of other connectors do not, as their fields are
    // independent.
    held.write_to(_ri);
    if (held.record(change.connector_id)) {
      held.set_record(std::move(change));  // after the held changes of the connector
      return;
    }
  }
  const std::string field = std::to_string(change.connector_id);
  try {
    if (change.record) {
      _ri.client().command({"HSET", TRANSACTIONS, field, *change.record});
    } else {
      _ri.client().command({"HDEL", TRANSACTIONS, field});
    }
  } catch (const redis_utils::ResponseError& e) {
    // Only an error answer of the server leads to holding. Any other kind of exception goes on to
    // the caller, with nothing held.
    _log.warning("write_record| the server does not take the record of connector " + field +
                 " now (" + e.what() + "): held until it does");
    held.set_record(std::move(change));
  }
}

// `change` may run several times, each time on a record read afresh, so it should set values and
// not add up effects outside the record.
bool TransactionsCacheHandler::modify_transaction(
    std::int64_t connector_id, const std::function<void(TransactionData&)>& change) {
  return change_record(connector_id, change, false);
}

std::string TransactionsCacheHandler::queue_start_transaction(
    std::int64_t connector_id, const call::StartTransactionPayload& request, bool store_response) {
  // The record takes its time and meter reading from the request, so it agrees with the queued
  // message. get_dead_transactions later compares the stamps of queued stops with this start.
  const std::string& stamp = request.timestamp;
  const TransactionData record{.id_tag = request.id_tag,
                               .start = stamp,
                               .last_alive = stamp,
                               .meter_alive = request.meter_start};
  _log.info("queue_start_transaction| transaction_data: " + record.repr());
  retire_keep_alive(connector_id);
  std::string uid;
  // The uid leaves through the captured variable, as the callback returns nothing. It is set once
  // the message is queued or held; a failure raises and never reaches the return.
  write_running_record(connector_id, [&] {
    uid = queue_in_one_step(connector_id, outbound_payload(request), store_response,
                            RecordChange{connector_id, record.to_text()});
  });
  return uid;
}

void TransactionsCacheHandler::write_running_record(std::int64_t connector_id,
                                                    const std::function<void()>& write) {
  start_keep_alive(connector_id);
  try {
    write();
  } catch (...) {
    // Without this, keep_alive_running would stay true after a failed write, and
    // get_dead_transactions would pass over whatever record the connector still has.
    retire_keep_alive(connector_id);
    throw;
  }
  if (_seams.after_running_record_written) {
    _seams.after_running_record_written(connector_id);
  }
}

std::string TransactionsCacheHandler::queue_stop_transaction(std::int64_t connector_id,
                                                             const OutboundPayload& request,
                                                             bool store_response) {
  // The name alone is not enough, as a payload of another family may carry the same one. The check
  // comes before the queue is touched, so a wrong payload leaves the record in place.
  if (outbound_payload_name(request) != call::StopTransactionPayload::NAME ||
      outbound_payload_family(request) != PayloadFamilyKind::request) {
    throw TypeError("queue_stop_transaction| takes a StopTransaction request, not " +
                    std::string(outbound_payload_name(request)));
  }
  const std::string uid = queue_in_one_step(connector_id, request, store_response,
                                            RecordChange{connector_id, std::nullopt});
  // Comes after the queueing: if that raises, the record still exists and is still kept alive. A
  // missing thread is no error here, because after a restart the map is empty while records of
  // earlier transactions remain.
  stop_keep_alive(connector_id, false);
  return uid;
}

std::string TransactionsCacheHandler::dead_stamp(std::int64_t connector_id,
                                                 const TransactionData& record) {
  // When its energy ended: as the charging process announced it before the cut, or as the
  // meter kept it (the end of its charge, or the last sample kept of a charge that a power cut
  // ended) when that lies within the transaction; at its last keep-alive otherwise.
  if (record.end && !record.end->empty()) {
    return *record.end;
  }
  // A meter that cannot answer costs only precision: the failure is logged and the last keep-alive
  // is used, so the recovery of the other records continues.
  try {
    if (auto stamp = end_stamp_within(_ma.charge_end(connector_id), record.start,
                                      platform::clock().system_now())) {
      return std::move(*stamp);
    }
  } catch (const std::exception& e) {
    _log.error("get_dead_transactions_requests| the end of the charge of connector " +
               std::to_string(connector_id) + " is not known: its last keep-alive stands. " +
               e.what());
  }
  return record.last_alive;
}

std::vector<DeadTransaction> TransactionsCacheHandler::get_dead_transactions() {
  std::vector<DeadTransaction> dead;
  std::optional<std::vector<QueuedStop>> queued;  // read once, when a record needs it
  for (const auto& [field, record] : get_cached_transactions()) {
    const std::int64_t connector_id = parse_connector(field);
    if (keep_alive_running(connector_id)) {
      continue;  // this process runs it: a start made before the first registration
    }
    const std::string stamp = dead_stamp(connector_id, record);
    // An id of 0 is treated as none, here and in the comparison with the queued stops below.
    const bool has_id = record.transaction_id && *record.transaction_id != 0;
    if (!queued) {
      queued = _queue.queued_stop_transactions();
    }
    // Without an id, a stop of the connector counts only when it can be this record's: made
    // later than its start, for its id tag when it names one. A stop of an earlier transaction
    // of the connector still waiting in the queue is not this one's.
    const bool stop_queued = std::any_of(queued->begin(), queued->end(), [&](const QueuedStop& q) {
      // A record with id 42 matches only a queued stop for 42, whatever its connector. For a
      // record without id on connector 1 that started at 10:00, a stop without id from 09:50 is
      // passed over and one from 10:05 matches, provided its tag is absent or equal. A stop
      // stamped exactly at the start does not count.
      return has_id ? q.transaction_id == record.transaction_id
                    : (!q.transaction_id || *q.transaction_id == 0) &&
                          q.connector_id == connector_id &&
                          (!q.id_tag || *q.id_tag == record.id_tag) && q.timestamp > record.start;
    });
    if (stop_queued) {
      _log.info("get_dead_transactions_requests| the StopTransaction of connector " + field +
                " is queued already");
      dead.push_back({connector_id, std::nullopt});
      continue;
    }
    // The register as the restart finds it: the next transaction starts there, so the stop
    // claims no more than that (a keep-alive's reading may have run ahead of what was kept).
    const std::int64_t meter_stop = _ma.get_meter_value(connector_id);
    // A reason marked by prepare_for_hard_reset is kept. An unmarked record had no announced end
    // to its process, so it is closed as a power loss.
    const ocpp::v16::EnumValue<Reason> reason(record.reason.value_or(Reason::power_loss));
    // has_id guards the access to the id. Both branches are wrapped so that they have the same
    // type, which the conditional needs.
    OutboundPayload request = has_id ? outbound_payload(call::StopTransactionPayload(
                                           meter_stop, stamp, *record.transaction_id, reason))
                                     : outbound_payload(StopTransactionWithoutId{
                                           meter_stop, stamp, reason, std::nullopt, std::nullopt});
    _log.info("get_dead_transactions_requests| request:" + outbound_payload_repr(request));
    dead.push_back({connector_id, std::move(request)});
  }
  return dead;
}

void TransactionsCacheHandler::prepare_for_hard_reset(Reason reason) {
  for (const auto& [field, record] : get_cached_transactions()) {
    const std::int64_t connector_id = parse_connector(field);
    // Only signals the thread, so a refresh may still overlap with the marking. The reason
    // survives that: a refresh that read the record before the marking fails its compare, reads
    // again and writes the reason back with its new stamp.
    stop_keep_alive(connector_id, false);
    change_record(
        connector_id, [reason](TransactionData& marked) { marked.reason = reason; }, false);
  }
}

bool TransactionsCacheHandler::refresh_last_alive(std::int64_t connector_id) {
  // The meter is read before the record, which keeps a slow reading out of the span between read
  // and write, where another writer could force a new try.
  std::optional<std::int64_t> meter;
  try {
    meter = _ma.get_meter_value(connector_id);
  } catch (const std::exception&) {
    // The stamp still moves on; the energy stays that of the last reading.
    _log.exception("refresh_last_alive| the meter of connector " + std::to_string(connector_id) +
                   " cannot be read");
  }
  // Taken once, outside the callback, so that repeated tries write the same moment, the one that
  // belongs to the meter reading above.
  const std::string now = utc_now_text();
  return change_record(
      connector_id,
      [&](TransactionData& record) {
        record.last_alive = now;
        if (meter) {
          record.meter_alive = meter;
        }
      },
      true);
}

bool TransactionsCacheHandler::keep_alive_running(std::int64_t connector_id) {
  std::lock_guard lock(_threads_mutex);
  const auto it = _update_last_alive_threads.find(connector_id);
  // Being registered is not enough: stop_keep_alive leaves a stopped thread in the map. A
  // signalled thread still counts as running until its loop has ended.
  return it != _update_last_alive_threads.end() && it->second->is_alive();
}

std::optional<std::string> TransactionsCacheHandler::stored_text(std::int64_t connector_id) {
  // Two levels of optional: the outer one says whether a change is held for the connector, the
  // inner one is empty for a held removal. Such a removal is returned as no record, without asking
  // the server, which may still have the old one.
  if (auto held = _queue.held().record(connector_id)) {
    return std::move(*held);
  }
  return text_of(_ri.client().command({"HGET", TRANSACTIONS, std::to_string(connector_id)}));
}

bool TransactionsCacheHandler::compare_and_set(std::int64_t connector_id,
                                               const std::string& expected,
                                               const std::string& replacement) {
  OutboundHeld& held = _queue.held();
  // While a change is held, the server's copy is out of date, so the comparison has to be made
  // with the held text that stored_text returned.
  if (held.record(connector_id)) {
    return held.replace_record(connector_id, expected, replacement);
  }
  const std::string field = std::to_string(connector_id);
  try {
    // The "1" is the number of keys: the hash becomes KEYS[1], and field, expected and replacement
    // become ARGV[1] to ARGV[3]. For a field removed meanwhile, HGET gives the script false, which
    // equals no text, so the answer is 0 and nothing is written.
    return _ri.client()
               .command({"EVAL", COMPARE_AND_SET, "1", TRANSACTIONS, field, expected, replacement})
               ->integer == 1;
  } catch (const redis_utils::ResponseError& e) {
    // The server still holds `expected` (it was read just before): the change is held.
    _log.warning("change_record| the server does not take the record of connector " + field +
                 " now (" + e.what() + "): held until it does");
    held.set_record({connector_id, replacement});
    // Counts as done for change_record: from here on stored_text returns the held replacement.
    return true;
  }
}

// Optimistic update: read, change a copy, write only if the stored text is still the one read.
// Suppose a refresh reads a record without id and another thread then stores id 7. The refresh's
// compare fails, it reads the record with id 7 and writes that back with the new stamp, so the id
// is not lost.
bool TransactionsCacheHandler::change_record(std::int64_t connector_id,
                                             const std::function<void(TransactionData&)>& change,
                                             bool refresh) {
  for (int attempt = 0; attempt < CHANGE_ATTEMPTS; ++attempt) {
    const std::optional<std::string> text = stored_text(connector_id);
    if (!text) {
      return false;
    }
    const Json json = toolbox::parse_json(*text);
    TransactionData record;
    try {
      record = TransactionData::from_json(json);
    } catch (const TypeError&) {
      return false;  // no record, as the readers see it
    } catch (const ValueError&) {
      return false;
    }
    change(record);
    if (refresh && _seams.between_refresh_read_and_write) {
      _seams.between_refresh_read_and_write(connector_id);
    }
    const std::string replacement = record.to_text();
    // A change that alters nothing succeeds without a write. A failed compare starts the loop
    // again with a fresh read.
    if (replacement == *text || compare_and_set(connector_id, *text, replacement)) {
      return true;
    }
  }
  // Raised instead of returning false, because false tells the caller that there is no record.
  throw RuntimeError("the record of connector " + std::to_string(connector_id) +
                     " kept changing during " + std::to_string(CHANGE_ATTEMPTS) + " tries");
}

std::string TransactionsCacheHandler::queue_in_one_step(std::int64_t connector_id,
                                                        const OutboundPayload& payload,
                                                        bool store_response, RecordChange change) {
  OutboundHeld& held = _queue.held();
  // Stricter than write_record: anything still held, for whichever connector, sends this message
  // behind it, since messages must keep their order across connectors. The record's change goes
  // along, so the two stay together.
  if (!held.empty()) {
    held.write_to(_ri);
    if (!held.empty()) {
      // Behind what is held, in order.
      return _queue.hold(payload, connector_id, store_response, std::move(change),
                         "transaction messages before it are held");
    }
  }
  try {
    for (int attempt = 1;; ++attempt) {
      // Prepared anew on each try, because a message whose uid was taken cannot be sent again
      // under that uid.
      const OutboundMsgHandler::PreparedMsg prepared =
          _queue.prepare(payload, connector_id, store_response);
      redis_utils::Pipeline batch = _ri.pipeline(true);
      OutboundMsgHandler::add_to(batch, prepared);
      const std::string field = std::to_string(change.connector_id);
      if (change.record) {
        batch.hset(TRANSACTIONS, field, *change.record);
      } else {
        batch.hdel(TRANSACTIONS, field);
      }
      // The first reply belongs to the message added by add_to, and 1 means that its uid was free.
      // Otherwise the next try sends the record's change again, with the same field and value and
      // so the same result.
      if (batch.execute().at(0) == 1) {
        return prepared.msg.uid;
      }
      // Counting starts at 1, so the fifth taken uid raises and uid_taken is called at most four
      // times.
      if (attempt == UID_ATTEMPTS) {
        throw RuntimeError("no free uid after " + std::to_string(attempt) + " tries");
      }
      _queue.uid_taken();
    }
  } catch (const redis_utils::ResponseError& e) {
    // Refused whole: the message and its record are held, and go to the server together.
    return _queue.hold(payload, connector_id, store_response, std::move(change), e.what());
  }
}

void TransactionsCacheHandler::start_keep_alive(std::int64_t connector_id) {
  auto thread = std::make_unique<UpdateTransactionThread>(*this, connector_id);
  // Started before it is registered: if the start raises, the map is unchanged and the
  // unregistered thread object is simply destroyed.
  thread->start();
  std::unique_ptr<UpdateTransactionThread> replaced;
  {
    std::lock_guard lock(_threads_mutex);
    // The index creates an empty entry for a connector not seen before, so `replaced` is then null
    // and there is nothing to join.
    replaced = std::exchange(_update_last_alive_threads[connector_id], std::move(thread));
  }
  // `replaced` (a thread started meanwhile by another caller) stops and joins here.
}

void TransactionsCacheHandler::retire_keep_alive(std::int64_t connector_id) {
  // Declared outside the locked block so that it is destroyed after the mutex is released. Joining
  // under the lock would make keep_alive_running and the calls for other connectors wait for a
  // refresh in progress. Once this method returns, the old thread has ended.
  std::unique_ptr<UpdateTransactionThread> retired;
  {
    std::lock_guard lock(_threads_mutex);
    const auto it = _update_last_alive_threads.find(connector_id);
    if (it == _update_last_alive_threads.end()) {
      return;
    }
    retired = std::move(it->second);
    _update_last_alive_threads.erase(it);
  }
  // Stopped (if still running) and joined by its destructor, outside the lock.
}

// Signals without waiting, unlike retire_keep_alive: one last refresh may still be under way when
// this returns.
void TransactionsCacheHandler::stop_keep_alive(std::int64_t connector_id, bool must_exist) {
  std::lock_guard lock(_threads_mutex);
  const auto it = _update_last_alive_threads.find(connector_id);
  if (it != _update_last_alive_threads.end()) {
    it->second->stop();  // the registration stays until the next start of the connector
    return;
  }
  if (must_exist) {
    try {
      // Thrown and caught on the spot so that an exception is active when the logger's exception()
      // is called; it does not leave this method.
      throw KeyError(std::to_string(connector_id));
    } catch (const KeyError&) {
      _log.exception("remove_transaction| last_alive thread not found");
    }
  }
}

}  // namespace dcf::ocpp16
