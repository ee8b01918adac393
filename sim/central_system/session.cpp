/*
 * Drives one websocket connection of the simulated central system with cooperating coroutines.
 * `run()` is the one reader: it records each message, starts a coroutine to answer each call it
 * does not drop, and passes answers to whoever waits for them. Outgoing messages go through
 * `send()`, one at a time, while `call()` sleeps until `take_answer()` stores its answer. The
 * state has no locks because everything runs on the loop's one thread, but it can change at any
 * `co_await`, so `_open` and `_closing` are tested again after a wait. The end of `run()` clears
 * `_open` and wakes the waiters, which then give up.
 */
#include "sim/central_system/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cstdio>
#include <stdexcept>

#include "platform/clock.hpp"
#include "toolbox/uuid.hpp"

// GCC 12 mishandles temporaries and lambdas in a full-expression that also holds a co_await
// (they can be destroyed twice): here such values are made in statements of their own.
namespace dcf::sim::central_system {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using SteadyClock = std::chrono::steady_clock;

// Sent as a CallError when the script in force has no answer for the action.
constexpr const char* kUnknownActionCode = "NotImplemented";
constexpr const char* kUnknownActionDescription = "Requested Action is not known by receiver";
constexpr const char* kStartTransaction = "StartTransaction";

// Gives a span in seconds without needless zeros: 1500 ms becomes "1.500" and then "1.5 s", 2000
// ms becomes "2 s". Zeros are cut only after a nonzero fraction, so the loop stops within it and a
// whole number such as 10 keeps its own zero.
std::string seconds_text(std::chrono::milliseconds span) {
  const auto ms = span.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof(fraction), ".%03lld", static_cast<long long>(ms % 1000));
    text += fraction;
    while (text.back() == '0') {
      text.pop_back();
    }
  }
  return text + " s";
}

}  // namespace

Session::Session(int number, Opening opening, std::unique_ptr<Link> link, Shared& shared)
    : _number(number), _opening(std::move(opening)), _link(std::move(link)), _shared(shared) {
  // The callback holds the record and the number, not the session: `shared_from_this()` cannot be
  // used in a constructor, and a shared pointer kept by the link would make the session own
  // itself.
  _link->on_ping([&record = _shared.record, number] { record.write(number, "ping"); });
}

asio::awaitable<void> Session::run() {
  // Holds the session for as long as this coroutine runs, whatever the other owners do.
  const auto self = shared_from_this();
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ended;
  for (;;) {
    Link::Message message;
    ended = co_await _link->read(message);
    if (ended) {
      break;
    }
    _shared.record.message(_number, true, message.data, message.binary);
    if (message.binary) {
      continue;  // never a frame
    }
    Incoming incoming = read_frame(message.data);
    if (auto* call = std::get_if<IncomingCall>(&incoming)) {
      const auto close_on = _shared.close_on.find(call->action);
      if (close_on != _shared.close_on.end()) {
        // The entry counts the calls still to drop: with 2, the first leaves 1, the second brings
        // it to 0 and erases the entry, and a third is answered again. A dropped call reaches
        // neither the script's counters nor the transactions nor the triggers.
        if (--close_on->second <= 0) {
          _shared.close_on.erase(close_on);
        }
        Json fields = Json::object();
        fields["unique_id"] = call->unique_id;
        fields["action"] = call->action;
        _shared.record.write(_number, "dropped", fields);
        _link->drop();
        continue;  // the read ends with the connection
      }
      // Chosen as the call comes, so that a script's counted answers go in the order of calls.
      std::optional<ScriptedAnswer> scripted;
      // The increment passes the number of earlier calls, 0 for the first, so an answer with
      // "times" 2 serves the calls that pass 0 and 1. The answer is copied because the pointer
      // leads into the script, which `Shared::use()` may replace before a delayed answer goes out.
      if (const ScriptedAnswer* found =
              _shared.script.find(call->action, _shared.calls_by_action[call->action]++)) {
        scripted = *found;
      }
      // A call answered with a CallError was not taken: its transaction goes on as it was.
      const std::optional<std::string> refused =
          scripted && scripted->kind == ScriptedAnswer::Kind::error
              ? std::optional<std::string>(scripted->error_code)
              : std::nullopt;
      // These two are booked on arrival, whatever delay the answer has. A StartTransaction is
      // booked in `answer()` instead, since its id exists only once the payload is filled in.
      if (call->action == "MeterValues" && !refused) {
        _shared.transactions.meter_values(call->payload);
      } else if (call->action == "StopTransaction") {
        _shared.transactions.stopped(_number, call->payload, refused);
      }
      // Copied first because `call` is moved into the coroutine below, while the triggers still
      // need both.
      const std::string action = call->action;
      const Json payload = call->payload;
      // Run on its own so that a delayed answer does not hold up reading; `self` keeps the session
      // alive even if `run()` ends first.
      asio::co_spawn(
          executor,
          [self, call = std::move(*call), scripted = std::move(scripted)]() mutable {
            return self->answer(std::move(call), std::move(scripted));
          },
          asio::detached);
      fire_triggers(executor, Trigger::On::call, action, payload);
    } else if (const auto* answer = std::get_if<IncomingAnswer>(&incoming)) {
      // The entry is taken out at the first answer, so a repeated one finds no action and fires
      // nothing. An answer that comes after `call()` timed out still finds its entry here and can
      // fire triggers.
      std::optional<std::string> action;
      if (answer->unique_id.is_string()) {
        const auto sent = _sent_actions.find(answer->unique_id.get<std::string>());
        if (sent != _sent_actions.end()) {
          action = sent->second;
          _sent_actions.erase(sent);
        }
      }
      take_answer(answer->unique_id, message.data);
      if (action && !answer->error) {
        fire_triggers(executor, Trigger::On::answer, *action, answer->payload);
      }
    }
    // Any other text is recorded and left unanswered.
  }
  // Cleared before the wait below, so that coroutines resuming meanwhile already see the
  // connection as gone.
  _open = false;
  // A closing handshake of this side ends the read before it is done: its outcome counts.
  while (_closing && !_close_result) {
    co_await _closed.wait(SteadyClock::time_point::max());
  }
  // Three outcomes: this side's handshake succeeded and its own code is noted; the peer sent a
  // close frame and its code and reason are noted; or the connection ended otherwise, with a null
  // code and the error's text.
  Json fields = Json::object();
  fields["by"] = _closing ? "server" : "client";
  if (_closing && !*_close_result) {
    fields["code"] = _close_code;
    fields["reason"] = "";
  } else if (!_closing && ended == websocket::error::closed) {
    const websocket::close_reason reason = _link->close_reason();
    fields["code"] = static_cast<std::uint16_t>(reason.code);
    fields["reason"] = std::string(reason.reason.data(), reason.reason.size());
  } else {
    fields["code"] = nullptr;
    fields["error"] = (_closing ? *_close_result : ended).message();
  }
  _shared.record.write(_number, "close", fields);
  // Both groups of sleepers need waking: pending `call()`s then throw, and queued `send()`s return
  // false.
  _answers.notify();
  _write_turn.notify();
}

asio::awaitable<bool> Session::send(std::string text) {
  // Tested in a loop because another sender may take the turn before this one resumes. No
  // `co_await` stands between the end of the loop and `_writing = true`, so two senders cannot
  // both get through.
  while (_writing && _open) {
    co_await _write_turn.wait(SteadyClock::time_point::max());
  }
  if (!_open || _closing) {
    co_return false;
  }
  _writing = true;
  // Recorded as the message goes out, so the record keeps the order of the wire; a write that
  // the end of the connection cuts short is recorded after it.
  _shared.record.message(_number, false, text);
  const boost::system::error_code ec = co_await _link->write(text);
  if (ec) {
    Json fields = Json::object();
    fields["text"] = text;
    fields["error"] = ec.message();
    _shared.record.write(_number, "undelivered", fields);
  }
  // Released after a failed write too, or the queued senders would sleep on; the flag must be down
  // before they are woken.
  _writing = false;
  _write_turn.notify();
  co_return !ec;
}

asio::awaitable<std::string> Session::call(std::string unique_id, std::string action, Json payload,
                                           std::chrono::milliseconds patience) {
  // Two calls under one id would share an entry, and the first to finish would erase it under the
  // other.
  if (_waiting.contains(unique_id)) {
    throw std::runtime_error("a call with unique id " + unique_id +
                             " already waits for its answer on connection " +
                             std::to_string(_number));
  }
  // Set before sending, so time spent queueing for the write turn counts against `patience`.
  const auto deadline = SteadyClock::now() + patience;
  // Listed before the send, since the answer may be read while `send()` is still suspended.
  _waiting.emplace(unique_id, std::nullopt);
  // Takes the entry out on every way out, by return or by exception, so the id can be used again.
  struct Unlist {
    std::map<std::string, std::optional<std::string>>& waiting;
    const std::string& id;
    ~Unlist() { waiting.erase(id); }
  } unlist{_waiting, unique_id};
  std::string frame = call_frame(unique_id, action, payload);
  _sent_actions[unique_id] = action;
  const bool sent = co_await send(std::move(frame));
  if (!sent) {
    throw std::runtime_error("connection " + std::to_string(_number) + " closed before the call " +
                             unique_id + " was sent");
  }
  // The answer is looked at first, so one that arrived just before the connection closed or the
  // deadline passed still counts.
  for (;;) {
    const std::optional<std::string>& answer = _waiting.at(unique_id);
    if (answer) {
      co_return *answer;
    }
    if (!_open) {
      throw std::runtime_error("connection " + std::to_string(_number) +
                               " closed before answering " + unique_id);
    }
    // Once this throws, the entry is gone and a late answer is ignored by `take_answer()`.
    if (SteadyClock::now() >= deadline) {
      Json fields = Json::object();
      fields["unique_id"] = unique_id;
      fields["waited_s"] = std::chrono::duration<double>(patience).count();
      _shared.record.write(_number, "timeout", fields);
      throw std::runtime_error("no answer to " + unique_id + " on connection " +
                               std::to_string(_number) + " within " + seconds_text(patience));
    }
    co_await _answers.wait(deadline);
  }
}

asio::awaitable<void> Session::close(std::uint16_t code) {
  while (_writing && _open) {
    co_await _write_turn.wait(SteadyClock::time_point::max());
  }
  if (!_open || _closing) {
    co_return;
  }
  // Set before the handshake is awaited: from here `send()` refuses new messages, and `run()`
  // knows to wait for `_close_result`, which must be stored before the notify.
  _closing = true;
  _close_code = code;
  _close_result = co_await _link->close(code);
  _closed.notify();
}

asio::awaitable<void> Session::answer(IncomingCall call, std::optional<ScriptedAnswer> scripted) {
  if (!scripted) {
    std::string frame =
        error_frame(call.unique_id, kUnknownActionCode, kUnknownActionDescription, Json::object());
    co_await send(std::move(frame));
    co_return;
  }
  const ScriptedAnswer answer = std::move(*scripted);  // a script loaded meanwhile changes nothing
  if (answer.kind == ScriptedAnswer::Kind::unanswered) {
    co_return;
  }
  if (answer.delay.count() > 0) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, answer.delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!_open || _closing) {
      // The connection went while the answer waited: it never goes out.
      Json fields = Json::object();
      fields["unique_id"] = call.unique_id;
      fields["action"] = call.action;
      _shared.record.write(_number, "unsent", fields);
      co_return;
    }
  }
  // Ids are taken as the answer is made, so one that never goes out takes none.
  TransactionBook& transactions = _shared.transactions;
  const bool start = call.action == kStartTransaction;
  // Built after the delay, so "${now}" is the time the answer is made, not the time the call came.
  // The lambda refers to locals of this coroutine and must not outlive it.
  const PlaceholderValues values{platform::clock().system_now(), [&]() -> Json {
                                   return start ? transactions.id_for_start(_opening.identity,
                                                                            call.payload)
                                                : transactions.new_id();
                                 }};
  std::string frame;
  if (answer.kind == ScriptedAnswer::Kind::result) {
    const Json payload = fill_placeholders(answer.payload, values);
    // Booked with the filled-in payload, which carries the id the charge point will see; a
    // CallError starts no transaction.
    if (start) {
      transactions.started(_number, _opening.identity, call.payload, payload);
    }
    frame = result_frame(call.unique_id, payload);
  } else {
    const Json details = fill_placeholders(answer.error_details, values);
    frame = error_frame(call.unique_id, answer.error_code, answer.error_description, details);
  }
  co_await send(std::move(frame));
}

void Session::fire_triggers(const asio::any_io_executor& executor, Trigger::On on,
                            const std::string& action, const Json& payload) {
  const std::vector<Trigger>& triggers = _shared.script.triggers();
  for (std::size_t index = 0; index < triggers.size(); ++index) {
    const Trigger& trigger = triggers[index];
    if (trigger.on != on || trigger.action != action ||
        !matches_pattern(payload, trigger.pattern)) {
      continue;
    }
    // Marked at the match, not at the sending: with a delay of 5 s, matches at 0 s and 2 s give
    // one call. The test comes after the pattern, so a frame that does not match leaves the
    // trigger unused.
    if (trigger.once && !_shared.fired.insert(index).second) {
      continue;
    }
    // The trigger is copied, as its script may be replaced during the delay.
    asio::co_spawn(
        executor,
        [self = shared_from_this(), trigger, index]() mutable {
          return self->send_triggered(std::move(trigger), index);
        },
        asio::detached);
  }
}

asio::awaitable<void> Session::send_triggered(Trigger trigger, std::size_t index) {
  const std::uint64_t script_number = _shared.script_number;
  // Even without a delay it waits a turn, so that the answer to the matching call goes first.
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, trigger.delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  Json fields = Json::object();
  fields["index"] = index;
  fields["call"] = trigger.call;
  // A once-only call that does not go out may go on a later match.
  const auto skip = [&](const std::string& reason) {
    fields["skipped"] = reason;
    _shared.record.write(_number, "trigger", fields);
    // An index has meaning only within its own script; after a change it could clear the mark of a
    // different trigger.
    if (trigger.once && _shared.script_number == script_number) {
      _shared.fired.erase(index);
    }
  };
  if (!_open || _closing) {
    skip("connection closed");
    co_return;
  }
  // Looked up after the delay, so a transaction started meanwhile counts. Unlike in `answer()`, no
  // new id is taken.
  const std::optional<std::int64_t> last = _shared.transactions.last_given(_opening.identity);
  const PlaceholderValues values{platform::clock().system_now(), [&]() -> Json {
                                   if (!last) {
                                     throw std::runtime_error("no transaction id given yet");
                                   }
                                   return *last;
                                 }};
  Json payload;
  // The lambda runs only for a "${transaction_id}" placeholder, so a payload without one goes out
  // even before any transaction.
  try {
    payload = fill_placeholders(trigger.payload, values);
  } catch (const std::runtime_error& e) {
    skip(e.what());
    co_return;
  }
  std::string unique_id = toolbox::new_uuid4();
  fields["unique_id"] = unique_id;
  _shared.record.write(_number, "trigger", fields);
  // Entered so that the answer can fire "answer_to" triggers in its turn; there is no `_waiting`
  // entry, since nobody waits for it.
  _sent_actions[unique_id] = trigger.call;
  std::string frame = call_frame(unique_id, trigger.call, payload);
  co_await send(std::move(frame));
}

void Session::take_answer(const Json& unique_id, const std::string& text) {
  if (!unique_id.is_string()) {
    return;
  }
  const auto waiting = _waiting.find(unique_id.get<std::string>());
  if (waiting == _waiting.end() || waiting->second) {
    return;  // an answer to nothing asked, or a second one: recorded only
  }
  // Stored before the notify, as all pending calls share `_answers` and each looks only at its own
  // entry on waking.
  waiting->second = text;
  _answers.notify();
}

}  // namespace dcf::sim::central_system
