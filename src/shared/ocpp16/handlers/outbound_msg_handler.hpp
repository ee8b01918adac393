#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "log/logger.hpp"
#include "ocpp/v16/families.hpp"
#include "ocpp16/handlers/outbound_held.hpp"
#include "ocpp16/ocpp_constants.hpp"
#include "redis_utils/pipeline.hpp"
#include "redis_utils/redis_interface.hpp"
#include "toolbox/json.hpp"

namespace dcf::ocpp16 {

namespace call = ocpp::v16::call;
namespace call_result = ocpp::v16::call_result;

// A StopTransaction whose transaction id is not known yet: the transaction started while the
// central system was out of reach, and its StartTransaction has not been answered. It is queued
// behind that StartTransaction with "transaction_id": null, and the sender gives it the id of
// its connector's answer before it goes out. Its record name is the request's.
struct StopTransactionWithoutId {
  static constexpr std::string_view NAME = call::StopTransactionPayload::NAME;

  std::int64_t meter_stop;
  std::string timestamp;
  std::optional<ocpp::v16::EnumValue<ocpp::v16::Reason>> reason;
  std::optional<std::string> id_tag;
  std::optional<toolbox::Json> transaction_data;

  // The request once its transaction id is known.
  call::StopTransactionPayload with_transaction_id(std::int64_t transaction_id) const;
  // The request's field dictionary with "transaction_id" null.
  toolbox::Json to_field_dict() const;
  // From such a dictionary; its "transaction_id" must be null (dcf::TypeError as the request's
  // own reading raises it for anything else that does not fit).
  static StopTransactionWithoutId from_field_dict(const toolbox::Json& dict);
  // The request's text form with transaction_id=None.
  std::string repr() const;
  bool operator==(const StopTransactionWithoutId& other) const;
};

// A payload of the outbound path: a request that the station sends, an answer record of a call
// that the central system made, or a StopTransaction still without its transaction id.
using OutboundPayload = std::variant<call::Payload, call_result::Payload, StopTransactionWithoutId>;

namespace detail {
template <class T, class V>
struct IsAlternative : std::false_type {};
template <class T, class... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {
};
}  // namespace detail

// A record that the outbound queue takes: one whose name resolves to its own family (so it is
// rebuilt as itself), or a StopTransaction without id.
template <class R>
concept OutboundRecord =
    std::is_same_v<R, StopTransactionWithoutId> ||
    (detail::IsAlternative<R, call::Payload>::value&& OutboundCallType::family_of(R::NAME) ==
     PayloadFamilyKind::request) ||
    (detail::IsAlternative<R, call_result::Payload>::value &&
     OutboundCallType::family_of(R::NAME) == PayloadFamilyKind::response);

template <OutboundRecord R>
OutboundPayload outbound_payload(R record) {
  if constexpr (std::is_same_v<R, StopTransactionWithoutId>) {
    return OutboundPayload(std::in_place_index<2>, std::move(record));
  } else if constexpr (detail::IsAlternative<R, call::Payload>::value) {
    return OutboundPayload(std::in_place_index<0>, call::Payload(std::move(record)));
  } else {
    return OutboundPayload(std::in_place_index<1>, call_result::Payload(std::move(record)));
  }
}

// The record of type R that the payload holds, or nullptr.
template <class R>
const R* outbound_payload_if(const OutboundPayload& payload) {
  if constexpr (std::is_same_v<R, StopTransactionWithoutId>) {
    return std::get_if<2>(&payload);
  } else if constexpr (detail::IsAlternative<R, call::Payload>::value) {
    const call::Payload* request = std::get_if<0>(&payload);
    return request != nullptr ? std::get_if<R>(request) : nullptr;
  } else {
    static_assert(detail::IsAlternative<R, call_result::Payload>::value, "not a payload record");
    const call_result::Payload* answer = std::get_if<1>(&payload);
    return answer != nullptr ? std::get_if<R>(answer) : nullptr;
  }
}

// The record name ("StopTransactionPayload"), the family it belongs to, its field dictionary
// (absent fields null) and its text form.
std::string_view outbound_payload_name(const OutboundPayload& payload);
PayloadFamilyKind outbound_payload_family(const OutboundPayload& payload);
toolbox::Json outbound_field_dict(const OutboundPayload& payload);
std::string outbound_payload_repr(const OutboundPayload& payload);

// One queued call.
struct OCPPMsg {
  std::string uid;  // its place in the order, and its field in the queue
  OutboundPayload payload;
  std::optional<std::int64_t> connector_id;  // none for a call that concerns no connector
  bool store_response = false;               // whether a sender waits for the answer

  // The payload's record name, as stored under "type".
  std::string_view type() const { return outbound_payload_name(payload); }
  // The payload as R, or nullptr when it holds another record.
  template <class R>
  const R* get() const {
    return outbound_payload_if<R>(payload);
  }
  // The stored record: {"uid", "type", "payload", "connector_id", "store_response"}.
  toolbox::Json to_json() const;
  std::string repr() const;
};

// A StopTransaction waiting in the queue: its connector and transaction id, as stored.
struct QueuedStop {
  std::string uid;
  std::optional<std::int64_t> connector_id;
  std::optional<std::int64_t> transaction_id;  // none for one without id
  std::optional<std::string> id_tag;           // the stopped transaction's, when it names it
  std::string timestamp;                       // the stop's, as queued ("" when unreadable)
};

// Whether the payload is a transaction message: a StartTransaction, a StopTransaction or the
// MeterValues of a transaction.
bool is_transaction_message(const OutboundPayload& payload);

// The persistent queue of the calls that the station sends to the central system: the hash
// "OCPP:outbound_queue" of the persistent server, one JSON record per call under its uid. Calls
// leave it only through delete_, pop or the replacement rule (a new Heartbeat replaces every
// queued Heartbeat, a new StatusNotification every queued one of its connector). Uids come from
// the persistent counter "OCPP:outbound_queue.last_uid", raised above every uid already queued
// or dead-lettered before this instance takes its first: they are unique and follow the order
// of queueing across restarts. An entry that cannot be rebuilt is moved, unchanged, to
// "OCPP:outbound_dead_letter" when `next` meets it. A transaction message that the server
// refuses to take (its disk full, its memory limit reached) is held (OutboundHeld) and handed
// out by `next` after every entry of the server, until the server takes it; an answered entry
// whose removal it refuses is held as removed. Safe from any thread; every instance on one
// server sees the same queue, held entries included.
class OutboundMsgHandler {
 public:
  static constexpr std::string_view QUEUE = "OCPP:outbound_queue";
  static constexpr std::string_view LAST_UID = "OCPP:outbound_queue.last_uid";
  static constexpr std::string_view DEAD_LETTER = "OCPP:outbound_dead_letter";
  // The most dead letters kept, the newest (by uid): about a day of given-up transaction and
  // status calls at a busy station, a few hundred kilobytes of the persistent server at most.
  static constexpr std::int64_t DEAD_LETTER_LIMIT = 100;

  // Whether a given-up call of this record name is kept as a dead letter: a Heartbeat is not,
  // the next one stands in for it.
  static bool kept_as_dead_letter(std::string_view type_name) {
    return type_name != "HeartbeatPayload";
  }

  explicit OutboundMsgHandler(std::string_view redis_persistent_sock = REDIS_PERSISTENT_SOCK);

  // Applies the replacement rule, writes the entry and returns its uid. A payload whose name is
  // outside the outbound path (it could not be rebuilt) is refused with dcf::TypeError. A
  // transaction message is held when the server refuses it, or while others are held before it.
  std::string enqueue(const OutboundPayload& payload,
                      std::optional<std::int64_t> connector_id = std::nullopt,
                      bool store_response = false);
  template <OutboundRecord R>
  std::string enqueue(R payload, std::optional<std::int64_t> connector_id = std::nullopt,
                      bool store_response = false) {
    return enqueue(outbound_payload(std::move(payload)), connector_id, store_response);
  }

  // The entry with the smallest uid (it stays queued), or none for an empty queue; held entries
  // come after the server's (once the server takes writes again, they are written to it first).
  // Entries before it that cannot be rebuilt are dead-lettered on the way, each with an error
  // line. With `wanted`, the first entry that it takes.
  std::optional<OCPPMsg> next(const std::function<bool(const OCPPMsg&)>& wanted = {});
  // The entry under `uid`; dcf::KeyError when none is queued there.
  OCPPMsg get_msg(std::string_view uid);
  // Removes the entry (a held one, or one whose removal the server refuses, is held as removed);
  // an absent uid is no error.
  void delete_(std::string_view uid);
  // Reads and removes the entry in one step; dcf::KeyError when none is queued there.
  OCPPMsg pop(std::string_view uid);
  // The entry a stored text holds (dcf::ValueError, KeyError or TypeError when it holds none).
  OCPPMsg deserialize_msg(std::string_view msg);
  // The queued uids, in the hash's order, then the held ones.
  std::vector<std::string> uids();
  // Every entry that can be rebuilt, by uid, in the hash's order.
  std::vector<std::pair<std::string, OCPPMsg>> msgs();
  bool is_queue_empty();

  // Moves the entry, unchanged, to the dead letters as {"uid", "reason", "tries", "time",
  // "record"} (a Heartbeat only leaves the queue, see kept_as_dead_letter), the oldest letters
  // beyond DEAD_LETTER_LIMIT removed; false when nothing is queued under `uid`. Writes no line.
  bool move_to_dead_letter(std::string_view uid, std::string_view reason, int tries);

  // Every queued StopTransaction, read without rebuilding the entries.
  std::vector<QueuedStop> queued_stop_transactions();

  // An entry made for a batch of the caller's: its uid taken, its text made and the enqueue
  // line written. The replacement rule is not applied. Queue it with add_to(); when the
  // batch's reply for it is 0, the uid was taken meanwhile: call uid_taken() and prepare again.
  struct PreparedMsg {
    OCPPMsg msg;
    std::string text;
  };
  PreparedMsg prepare(const OutboundPayload& payload, std::optional<std::int64_t> connector_id,
                      bool store_response);
  static void add_to(redis_utils::Pipeline& pipeline, const PreparedMsg& prepared);
  void uid_taken();
  // Holds a transaction message that the server refused (`refusal` says why), with the change
  // of its connector's cached transaction made in the same step; its uid.
  std::string hold(const OutboundPayload& payload, std::optional<std::int64_t> connector_id,
                   bool store_response, std::optional<RecordChange> change,
                   std::string_view refusal);
  // What is held for this queue's server: the server takes it first once it takes writes.
  OutboundHeld& held() { return _held; }

  redis_utils::Pipeline pipeline() const { return _ri.pipeline(true); }

 private:
  std::string take_uid();
  void raise_uid_counter();
  void clean_conflicting_msgs(const OCPPMsg& msg);
  OCPPMsg rebuild(std::string_view text, bool with_lines);
  std::string printed_entry(std::string_view text);
  std::string all_msgs_text();
  void write_dead_letter(std::string_view uid, std::string_view text, std::string_view reason,
                         int tries);
  // Removes the oldest dead letters beyond DEAD_LETTER_LIMIT.
  void trim_dead_letters();
  void dead_letter_unreadable(const std::string& uid, const std::string& text,
                              const std::string& reason);

  // The held steps written to the server, if it takes them; whether something is still held.
  bool held_before();
  std::optional<std::string> stored_text(std::string_view uid);

  log::Logger& _log;
  redis_utils::RedisInterface _ri;
  OutboundHeld& _held;
  std::mutex _uid_mutex;  // guards the raise of the counter
  std::atomic<bool> _uid_counter_raised{false};
};

}  // namespace dcf::ocpp16
