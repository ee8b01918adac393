// The broker's sending half: the queued calls drained one at a time while the station is
// registered and connected, the waiting callers, and the transaction ids carried from each
// StartTransaction answer into the stops of its connector.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "ocpp/cancellation.hpp"
#include "ocpp16/charge_point.hpp"
#include "ocpp16/managers/central_system_message_broker.hpp"
#include "ocpp16/managers/coroutine_frames.hpp"
#include "ocpp16/managers/loop_pause.hpp"
#include "platform/clock.hpp"
#include "redis_utils/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

// GCC 12 mishandles temporaries in a full-expression that also holds a co_await: every awaited
// operation below is made in a statement of its own.

namespace dcf::ocpp16 {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::string response_repr(const std::optional<call_result::Payload>& response) {
  if (!response) {
    return "None";
  }
  return outbound_payload_repr(OutboundPayload(std::in_place_index<1>, *response));
}

double monotonic_seconds() {
  return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count();
}

// The key's whole number, or `fallback` when it holds none.
std::int64_t key_number(const OCPPConfigHandler& keys, std::string_view key,
                        std::int64_t fallback) {
  const toolbox::Json value = keys.get_ocpp_configuration(key);
  return value.is_number_integer() ? value.get<std::int64_t>() : fallback;
}

// The transaction message as an operator finds its transaction: "the StopTransaction of
// transaction 17", "the StartTransaction of connector 1 (id tag TAG-1)"; the id of its
// connector's start when it was queued before that start was answered.
std::string transaction_named(const OCPPMsg& msg, const std::map<std::int64_t, std::int64_t>& ids) {
  const auto of_connector = [&](std::string_view what) {
    const std::string connector =
        msg.connector_id ? std::to_string(*msg.connector_id) : std::string("None");
    if (msg.connector_id) {
      if (const auto found = ids.find(*msg.connector_id); found != ids.end() && found->second) {
        return "the " + std::string(what) + " of transaction " + std::to_string(found->second);
      }
    }
    return "the " + std::string(what) + " of connector " + connector + "'s transaction without id";
  };
  if (const auto* start = msg.get<call::StartTransactionPayload>()) {
    return "the StartTransaction of connector " + std::to_string(start->connector_id) +
           " (id tag " + start->id_tag + ")";
  }
  if (const auto* stop = msg.get<call::StopTransactionPayload>(); stop && stop->transaction_id) {
    return "the StopTransaction of transaction " + std::to_string(stop->transaction_id);
  }
  if (msg.get<call::StopTransactionPayload>() || msg.get<StopTransactionWithoutId>()) {
    return of_connector("StopTransaction");
  }
  if (const auto* values = msg.get<call::MeterValuesPayload>();
      values && values->transaction_id.value_or(0) != 0) {
    return "the MeterValues of transaction " + std::to_string(*values->transaction_id);
  }
  return of_connector("MeterValues");
}

}  // namespace

// The outcome of one try of the message at the head of the queue.
struct CentralSystemMessageBroker::TryOutcome {
  enum class Kind {
    settled,      // answered (or a CallError to a message that is no transaction message): gone
    failed,       // refused by the central system or not sendable: counts against the attempts
    unanswered,   // no answer within the time-out on a link that stayed open
    unsendable,   // a stop whose start got no transaction id: it can never go
    not_counted,  // cut by the connection or the store: tried again as it stands
  };
  Kind kind;
  std::string reason;
};

std::string CMSResult::repr() const {
  return "CMSResult(msg=" + msg.repr() + ", response=" + response_repr(response) + ")";
}

std::string CentralSystemMessageBroker::_call_results_text() const {
  std::string text = "{";
  for (const auto& [uid, result] : _call_results) {
    text += (text.size() > 1 ? ", " : "") + toolbox::py_repr_str(uid) + ": " + result.repr();
  }
  return text + "}";
}

bool CentralSystemMessageBroker::_can_send_msg() const {
  return _cp.connection_manager->msg_out_allowed.load() &&
         _cp.connection_manager->connection_ok() == true;
}

OCPPMsg CentralSystemMessageBroker::_preprocess_msg(
    OCPPMsg msg, const std::map<std::int64_t, std::int64_t>& transaction_ids) {
  const auto known_id = [&]() -> std::optional<std::int64_t> {
    if (!msg.connector_id) {
      return std::nullopt;
    }
    const auto found = transaction_ids.find(*msg.connector_id);
    return found != transaction_ids.end() && found->second != 0
               ? std::optional<std::int64_t>(found->second)
               : std::nullopt;
  };
  if (const auto* values = msg.get<call::MeterValuesPayload>();
      values != nullptr && values->transaction_id == 0) {
    // Sampled before the start was answered: the start's id, or none when it got none.
    call::MeterValuesPayload completed = *values;
    completed.transaction_id = known_id();
    if (completed.transaction_id) {
      _log.info("outbound_message_loop | retrieved transaction_id: " +
                std::to_string(*completed.transaction_id));
    }
    msg.payload = outbound_payload(std::move(completed));
    return msg;
  }
  const auto* without_id = msg.get<StopTransactionWithoutId>();
  const auto* with_id = msg.get<call::StopTransactionPayload>();
  if (without_id == nullptr && (with_id == nullptr || with_id->transaction_id != 0)) {
    return msg;  // not a stop, or one that carries its id
  }
  const std::optional<std::int64_t> id = known_id();
  if (!id) {
    throw dcf::ValueError("the transaction id of the StopTransaction of connector " +
                          (msg.connector_id ? std::to_string(*msg.connector_id) : "None") +
                          " is not known");
  }
  _log.info("outbound_message_loop | retrieved transaction_id: " + std::to_string(*id));
  if (without_id != nullptr) {
    msg.payload = outbound_payload(without_id->with_transaction_id(*id));
  } else {
    call::StopTransactionPayload completed = *with_id;
    completed.transaction_id = *id;
    msg.payload = outbound_payload(std::move(completed));
  }
  return msg;
}

std::map<std::int64_t, std::int64_t> CentralSystemMessageBroker::_load_transaction_ids() {
  std::map<std::int64_t, std::int64_t> ids;
  for (const auto& [field, value] : _store.hgetall(TRANSACTION_IDS)) {
    try {
      const std::int64_t connector = toolbox::parse_int(
          field.is_string() ? field.get<std::string>() : toolbox::dump_json(field));
      if (value.is_number_integer()) {
        ids[connector] = value.get<std::int64_t>();
      }
    } catch (const dcf::ValueError&) {
      // Not a connector: not ours.
    }
  }
  return ids;
}

void CentralSystemMessageBroker::_keep_result(const OCPPMsg& msg,
                                              std::optional<call_result::Payload> response) {
  // Kept only for a caller that still waits: an answer after the caller gave up is dropped.
  if (!msg.store_response || !_waiting.contains(msg.uid)) {
    _log.debug("outbound_message_loop| response discarded for msg:" + msg.repr());
    return;
  }
  _log.debug("outbound_message_loop| storing response for msg:" + msg.repr());
  _call_results.insert_or_assign(msg.uid, CMSResult{msg, std::move(response)});
  _log.debug("outbound_message_loop| _call_results: " + _call_results_text());
}

void CentralSystemMessageBroker::_settle(const OCPPMsg& sent,
                                         const std::optional<call_result::Payload>& response,
                                         std::map<std::int64_t, std::int64_t>& ids) {
  redis_utils::Pipeline step = msg_out.pipeline();
  std::optional<std::pair<std::int64_t, std::int64_t>> started;  // connector, id
  std::optional<std::int64_t> stopped;                           // connector whose slot empties
  const auto* start = sent.get<call::StartTransactionPayload>();
  if (start != nullptr && response) {
    const auto* answer = std::get_if<call_result::StartTransactionPayload>(&*response);
    const std::int64_t id = answer != nullptr ? answer->transaction_id : 0;
    const std::string field = std::to_string(start->connector_id);
    if (id != 0) {
      step.hset(TRANSACTION_IDS, field, std::to_string(id));
      started.emplace(start->connector_id, id);
    } else {
      step.hdel(TRANSACTION_IDS, field);
      stopped = start->connector_id;
    }
  }
  if (const auto* stop = sent.get<call::StopTransactionPayload>(); stop && sent.connector_id) {
    const auto slot = ids.find(*sent.connector_id);
    if (slot != ids.end() && slot->second == stop->transaction_id) {
      step.hdel(TRANSACTION_IDS, std::to_string(*sent.connector_id));
      stopped = *sent.connector_id;
    }
  }
  // A message the server never took leaves what is held; one it took leaves it with the ids.
  const bool held = msg_out.held().holds_entry(sent.uid);
  if (!held) {
    step.hdel(OutboundMsgHandler::QUEUE, sent.uid);
  }
  try {
    step.execute();
  } catch (const redis_utils::ResponseError& e) {
    // Answered all the same: not sent again, and the ids go on in memory.
    _log.warning("outbound_message_loop| the server does not take the answer of msg " + sent.uid +
                 " now (" + e.what() + "): it counts as answered");
    if (!held) {
      msg_out.delete_(sent.uid);
    }
  }
  if (held) {
    msg_out.delete_(sent.uid);
  }

  if (started) {
    ids[started->first] = started->second;
  } else if (stopped) {
    ids.erase(*stopped);
  }
  _keep_result(sent, response);
  if (started) {
    // A start made offline: its cached record learns the id, for a stop by id and the
    // recovery after a restart; not a later charge's record of the connector.
    const std::string id_tag = start->id_tag;
    const std::string stamp = start->timestamp;
    try {
      _cp.tc->modify_transaction(started->first, [&](TransactionData& record) {
        if (!record.transaction_id && record.id_tag == id_tag && record.start == stamp) {
          record.transaction_id = started->second;
        }
      });
    } catch (const std::exception& e) {
      _log.exception(std::string("outbound_message_loop| the cached transaction of connector ") +
                     std::to_string(started->first) + " did not take its id: " + e.what());
    }
  }
}

void CentralSystemMessageBroker::_give_up(const OCPPMsg& msg, const std::string& reason, int tries,
                                          std::map<std::int64_t, std::int64_t>& ids) {
  const bool transaction = is_transaction_message(msg.payload);
  const std::string named = transaction ? ", " + transaction_named(msg, ids) + "," : "";
  std::optional<std::int64_t> emptied;  // the connector whose transaction id is done with
  if (const auto* start = msg.get<call::StartTransactionPayload>()) {
    // A later stop of this connector must not take the id of an older transaction.
    emptied = start->connector_id;
  } else if (const auto* stop = msg.get<call::StopTransactionPayload>(); stop && msg.connector_id) {
    // As for a stop that was answered: its transaction is over here.
    const auto slot = ids.find(*msg.connector_id);
    if (slot != ids.end() && slot->second == stop->transaction_id) {
      emptied = *msg.connector_id;
    }
  }
  if (emptied) {
    // Gone before the message leaves the queue.
    _store.hdel(TRANSACTION_IDS, {std::to_string(*emptied)});
    ids.erase(*emptied);
  }
  msg_out.move_to_dead_letter(msg.uid, reason, tries);
  const std::string where = OutboundMsgHandler::kept_as_dead_letter(msg.type())
                                ? "moved to " + std::string(OutboundMsgHandler::DEAD_LETTER)
                                : std::string("dropped");
  _log.error("outbound_message_loop| gave up msg " + msg.uid + named + " after " +
             std::to_string(tries) + " tries (" + reason + "), " + where + ": " + msg.repr());
  _keep_result(msg, std::nullopt);
  if (const auto* status = msg.get<call::StatusNotificationPayload>();
      status != nullptr && _cp.core && _cp.core->connector_status_manager) {
    // The central system may not know the connector's status now.
    _cp.core->connector_status_manager->status_given_up(status->connector_id);
  }
}

asio::awaitable<CentralSystemMessageBroker::TryOutcome> CentralSystemMessageBroker::_try_send(
    const OCPPMsg& queued, std::map<std::int64_t, std::int64_t>& ids) {
  using Kind = TryOutcome::Kind;
  _log.info("outbound_message_loop| sending message: " + queued.repr());
  std::optional<OCPPMsg> prepared;
  std::string refusal;
  try {
    prepared = _preprocess_msg(queued, ids);
    const std::int64_t connectors = _cp.num_connectors();
    const auto* start = prepared->get<call::StartTransactionPayload>();
    const std::optional<std::int64_t> connector =
        start != nullptr ? std::optional<std::int64_t>(start->connector_id)
        : prepared->get<call::StopTransactionPayload>() != nullptr ? prepared->connector_id
                                                                   : std::nullopt;
    if (connector && (*connector < 0 || *connector > connectors)) {
      throw dcf::ValueError("connector " + std::to_string(*connector) + " is outside the table");
    }
    if (std::get_if<0>(&prepared->payload) == nullptr) {
      throw dcf::TypeError("the message holds no request");
    }
  } catch (const std::exception& e) {
    refusal = e.what();
    _log.exception("outbound_message_loop| unknown exception: " + refusal);
  }
  if (!refusal.empty()) {
    // Nothing a later try changes: a stop whose start got no id, a connector outside the table.
    co_return TryOutcome{Kind::unsendable, refusal};
  }

  const OCPPMsg& msg = *prepared;
  const std::shared_ptr<ocpp::Connection> connection = _cp.connection();
  std::optional<call_result::Payload> response;
  TryOutcome outcome{Kind::settled, ""};
  try {
    // Out until its try ends, however it ends.
    _out = OutCall{msg.uid, ++_tries_made};
    struct Back {
      std::optional<OutCall>& out;
      ~Back() { out.reset(); }
    } back{_out};
    auto calling = _cp.call(std::get<0>(msg.payload));
    response = co_await std::move(calling);
  } catch (const dcf::TimeoutError& e) {
    _log.error(std::string("outbound_message_loop| TimeoutError: ") + e.what());
    // Unanswered on a connection that stayed open counts; one cut by its loss does not.
    const bool same_link = _cp.connection() == connection &&
                           _cp.connection_manager->is_connected_to_websocket() == true;
    outcome = same_link ? TryOutcome{Kind::unanswered, std::string("no answer: ") + e.what()}
                        : TryOutcome{Kind::not_counted, e.what()};
  } catch (const dcf::ConnectionError& e) {
    _log.exception(std::string("outbound_message_loop| unknown exception: ") + e.what());
    outcome = TryOutcome{Kind::not_counted, e.what()};
  } catch (const std::exception& e) {
    if (ocpp::is_cancellation(std::current_exception())) {
      throw;
    }
    _log.exception(std::string("outbound_message_loop| unknown exception: ") + e.what());
    outcome = TryOutcome{Kind::failed, e.what()};
  }
  if (outcome.kind != Kind::settled) {
    co_return outcome;
  }
  _log.info("outbound_message_loop| received response: " + response_repr(response) +
            " for message: " + msg.repr());
  if (!response && is_transaction_message(queued.payload)) {
    // The central system did not process it: a transaction message is billing data, tried again
    // as long as TransactionMessageAttempts allows, never taken as delivered.
    _log.error("outbound_message_loop| " + transaction_named(queued, ids) +
               " was answered with a CallError");
    co_return TryOutcome{Kind::failed, "answered with a CallError"};
  }
  try {
    _settle(msg, response, ids);
  } catch (const std::exception& e) {
    _log.exception(std::string("outbound_message_loop| unknown exception: ") + e.what());
    co_return TryOutcome{Kind::not_counted, e.what()};
  }
  co_return outcome;
}

asio::awaitable<void> CentralSystemMessageBroker::outbound_message_loop() {
  std::map<std::int64_t, std::int64_t> ids;
  for (bool loaded = false; !loaded;) {
    try {
      ids = _load_transaction_ids();
      loaded = true;
    } catch (const std::exception& e) {
      _log.exception(std::string("outbound_message_loop| reading ") + std::string(TRANSACTION_IDS) +
                     " failed, tried again in 1 s: " + e.what());
    }
    if (!loaded) {
      auto pausing = pause_for(std::chrono::seconds(1));
      co_await std::move(pausing);
    }
  }

  // The first transaction message of the queue and its failed tries: the transaction messages
  // after it wait for it, the other messages go while it waits for its next try.
  struct Head {
    std::string uid;
    int tries = 0;    // every failed try
    int refused = 0;  // the tries that count against TransactionMessageAttempts
    std::string reason;
    SteadyClock::time_point next_try{};
  } head;
  for (;;) {
    std::chrono::duration<double> pause = std::chrono::milliseconds(500);
    try {
      if (!_can_send_msg()) {
        pause = std::chrono::seconds(1);
      } else if (std::optional<OCPPMsg> msg = msg_out.next()) {
        const SteadyClock::time_point now = SteadyClock::now();
        bool transaction = is_transaction_message(msg->payload);
        if (transaction && msg->uid != head.uid) {
          head = Head{msg->uid};
        }
        if (transaction && now < head.next_try) {
          msg = msg_out.next(
              [](const OCPPMsg& queued) { return !is_transaction_message(queued.payload); });
          transaction = false;
          if (!msg) {
            pause = std::min<std::chrono::duration<double>>(pause, head.next_try - now);
          }
        }
        if (msg) {
          auto trying = _try_send(*msg, ids);
          const TryOutcome outcome = co_await std::move(trying);
          using Kind = TryOutcome::Kind;
          if (outcome.kind == Kind::settled && _hurry) {
            continue;  // the next message at once
          }
          if (outcome.kind == Kind::unsendable ||
              (!transaction &&
               (outcome.kind == Kind::failed || outcome.kind == Kind::unanswered))) {
            // Tried once within its time-out (or never sendable): it holds back no other
            // message any longer.
            _give_up(*msg, outcome.reason, head.uid == msg->uid ? head.tries + 1 : 1, ids);
            if (head.uid == msg->uid) {
              head = Head{};
            }
          } else if (outcome.kind == Kind::failed || outcome.kind == Kind::unanswered) {
            ++head.tries;
            head.reason = outcome.reason;
            // No answer is no refusal: the central system may still take it, and the messages
            // of its transaction wait for it.
            if (outcome.kind == Kind::failed) {
              ++head.refused;
            }
            const std::int64_t attempts = std::max<std::int64_t>(
                1, key_number(*_cp.ocpp_ch, "TransactionMessageAttempts", 3));
            if (head.refused >= attempts) {
              _give_up(*msg, head.reason, head.tries, ids);
              head = Head{};
            } else {
              const std::int64_t interval =
                  key_number(*_cp.ocpp_ch, "TransactionMessageRetryInterval", 10);
              head.next_try = SteadyClock::now() + std::chrono::seconds(interval * head.tries);
            }
          }
        }
      }
    } catch (const std::exception& e) {
      if (ocpp::is_cancellation(std::current_exception())) {
        throw;
      }
      // The persistent server restarting, for one: the queue is read again in a second.
      _log.exception(std::string("outbound_message_loop| pass failed, next in 1 s: ") + e.what());
      pause = std::chrono::seconds(1);
    }
    auto pausing = _pause(pause);
    co_await std::move(pausing);
  }
}

void CentralSystemMessageBroker::hurry() {
  _hurry = true;
  if (_pausing != nullptr) {
    _woken = true;
    _pausing->cancel();
  }
}

asio::awaitable<void> CentralSystemMessageBroker::_pause(std::chrono::duration<double> span) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<SteadyClock::duration>(span));
  // Forgotten however the pause ends, its coroutine dropped with the loop too.
  struct Forgotten {
    asio::steady_timer*& pausing;
    ~Forgotten() { pausing = nullptr; }
  } forgotten{_pausing};
  _pausing = &timer;
  boost::system::error_code ended;
  auto waiting = timer.async_wait(asio::redirect_error(asio::use_awaitable, ended));
  co_await std::move(waiting);
  // Ended by hurry(), or by the task's cancellation, which goes on as it came.
  if (ended == asio::error::operation_aborted && !std::exchange(_woken, false)) {
    throw boost::system::system_error(ended);
  }
}

asio::awaitable<std::optional<CMSResult>> CentralSystemMessageBroker::process_call(
    OutboundPayload request, std::optional<std::int64_t> connector_id, bool no_wait) {
  const std::string uid = msg_out.enqueue(request, connector_id, !no_wait);
  _log.info("process_call| enqueues message: " + outbound_payload_repr(request) +
            " with uid: " + uid);
  if (no_wait) {
    co_return std::nullopt;
  }
  auto waiting = _await_result(uid, Patience::from_queueing);
  co_return co_await std::move(waiting);
}

asio::awaitable<std::optional<CMSResult>> CentralSystemMessageBroker::process_queued_call(
    std::string uid, std::string request_repr, Patience patience) {
  _log.info("process_call| enqueues message: " + request_repr + " with uid: " + uid);
  auto waiting = _await_result(uid, patience);
  co_return co_await std::move(waiting);
}

bool CentralSystemMessageBroker::waits_its_turn(const std::string& uid) const {
  return _waiting.contains(uid) && _can_send_msg() && !(_out && _out->uid == uid) &&
         !_call_results.contains(uid);
}

asio::awaitable<std::optional<CMSResult>> CentralSystemMessageBroker::_await_result(
    std::string uid, Patience patience) {
  struct Waiting {
    std::set<std::string>& waiting;
    const std::string& uid;
    ~Waiting() { waiting.erase(uid); }
  } waiting{_waiting, uid};
  _waiting.insert(uid);
  std::optional<std::uint64_t> try_seen;
  for (int retries = 0; !_call_results.contains(uid) && retries < PROCESS_REQUEST_RETRIES;) {
    if (patience == Patience::from_sending) {
      if (_out && _out->uid == uid && _out->try_number != try_seen) {
        try_seen = _out->try_number;
        retries = 0;  // a new try: the central system has its whole time to answer it
      }
      if (waits_its_turn(uid)) {
        auto pausing = pause_for(std::chrono::seconds(1));
        co_await std::move(pausing);
        continue;
      }
    }
    ++retries;
    _log.info("process_call| call_results(" + std::to_string(retries) +
              "): " + _call_results_text());
    auto pausing = pause_for(std::chrono::seconds(1));
    co_await std::move(pausing);
  }
  std::optional<CMSResult> result;
  if (const auto found = _call_results.find(uid); found != _call_results.end()) {
    result = std::move(found->second);
    _call_results.erase(found);
  }
  _log.info("process_call| received response: " + (result ? result->repr() : "None") +
            " for uid: " + uid);
  if (!result) {
    _log.error("process_call| adding uid: " + uid + " to timed out responses");
    _timed_out_requests.emplace(uid, monotonic_seconds() + REQUEST_TTL);
  }
  co_return result;
}

void CentralSystemMessageBroker::process_call_oneshot(const OutboundPayload& request,
                                                      std::optional<std::int64_t> connector_id) {
  _log.debug("process_call_oneshot| enqueues message: " + outbound_payload_repr(request) +
             " for connector: " + (connector_id ? std::to_string(*connector_id) : "None"));
  msg_out.enqueue(request, connector_id, false);
}

asio::awaitable<void> CentralSystemMessageBroker::clean_timed_out_calls() {
  for (;;) {
    std::string pairs;
    for (const auto& [uid, expiry] : _timed_out_requests) {
      pairs += (pairs.empty() ? "" : ", ") + std::string("(") + toolbox::py_repr_str(uid) + ", " +
               toolbox::format_float(expiry) + ")";
    }
    std::string uids;
    for (const auto& [uid, result] : _call_results) {
      uids += (uids.empty() ? "" : ", ") + toolbox::py_repr_str(uid);
    }
    _log.debug("clean_timed_out_requests| cleaning requests:" +
               (pairs.empty() ? std::string("set()") : "{" + pairs + "}") +
               "for results: dict_keys([" + uids + "])");
    const double now = monotonic_seconds();
    const std::set<std::pair<std::string, double>> pending = _timed_out_requests;
    for (const auto& pair : pending) {
      if (_call_results.erase(pair.first) > 0) {
        _timed_out_requests.erase(pair);
      }
      if (pair.second < now) {
        _timed_out_requests.erase(pair);
      }
    }
    auto pausing = pause_for(std::chrono::seconds(5));
    co_await std::move(pausing);
  }
}

}  // namespace dcf::ocpp16
