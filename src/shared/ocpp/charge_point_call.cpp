// The outgoing side of the endpoint: the station's own requests, one at a time.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "log/logger.hpp"
#include "ocpp/charge_point.hpp"
#include "ocpp/frame_redaction.hpp"
#include "platform/clock.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

// GCC 12 mishandles temporaries in a full-expression that also holds a co_await: every awaited
// call below takes its arguments from variables and is awaited in a statement of its own.

namespace dcf::ocpp {

namespace asio = boost::asio;

namespace {

log::Logger& LOG = log::get_logger("ocpp");

using SteadyDuration = std::chrono::steady_clock::duration;

// Seconds as a span of the steady clock; no span below zero, none beyond a century.
SteadyDuration span_of(double seconds) {
  constexpr double CENTURY = 100.0 * 365 * 24 * 3600;
  if (!(seconds > 0)) {
    return SteadyDuration::zero();
  }
  return std::chrono::duration_cast<SteadyDuration>(
      std::chrono::duration<double>(std::min(seconds, CENTURY)));
}

// The time-out as the time-out text names it: "30" for 30 s, "0.25" for a quarter second.
std::string seconds_text(double seconds) {
  if (std::isfinite(seconds) && seconds == std::trunc(seconds) && std::fabs(seconds) < 1e15) {
    return std::to_string(static_cast<std::int64_t>(seconds));
  }
  return toolbox::format_float(seconds);
}

const Json& unique_id_of(const Frame& frame) {
  return std::visit([](const auto& message) -> const Json& { return message.unique_id; }, frame);
}

// The text form of an answer with the secrets of the answer and of `request` (whose text an
// error's details may quote) masked.
std::string masked_repr(const Frame& answer, const std::string& request) {
  FrameSecrets secrets = FrameSecrets::of_text(pack(answer));
  secrets.merge(FrameSecrets::of_text(request));
  return secrets.mask(repr(answer));
}

}  // namespace

asio::awaitable<std::optional<Json>> ChargePoint::_call_fields(
    std::string action, Json fields, bool suppress, std::optional<std::string> unique_id) {
  std::string id = unique_id ? std::move(*unique_id) : _unique_id_generator();
  Call call{Json(id), Json(action), to_wire_payload(std::move(fields))};
  validate_payload(call, _ocpp_version());  // before the lock: a refused request waits for none
  const std::string text = call.to_json();

  ReceivedAnswer received;
  {
    auto locking = _call_lock.lock();
    AsyncLock::Guard guard = co_await std::move(locking);
    const std::shared_ptr<Connection> sent_on = _connection;
    std::string sent = text;
    auto sending = _send(std::move(sent));
    co_await std::move(sending);
    auto waiting = _get_specific_response(id, _response_timeout, sent_on);
    try {
      received = co_await std::move(waiting);
    } catch (const dcf::TimeoutError&) {
      throw dcf::TimeoutError("Waited " + seconds_text(_response_timeout) + "s for response on " +
                              redact_frame_text(text) + ".");
    } catch (const ConnectionClosed&) {
      throw ConnectionClosed("The connection ended before the response on " +
                             redact_frame_text(text) + ".");
    }
  }  // the guard releases the lock here, and on every way out above

  Frame& answer = received.frame;
  if (received.unreadable) {
    // Logged where it was received. A refusal all the same, or an answer that failed.
    if (std::holds_alternative<CallError>(answer)) {
      if (LOG.is_enabled_for(log::WARNING)) {
        LOG.warning("Received a CALLError that cannot be read, for " +
                    excerpt(redact_frame_text(text)));
      }
      if (suppress) {
        co_return std::nullopt;
      }
    }
    std::rethrow_exception(received.unreadable);
  }
  if (const auto* error = std::get_if<CallError>(&answer)) {
    if (LOG.is_enabled_for(log::WARNING)) {
      LOG.warning("Received a CALLError: " + excerpt(masked_repr(answer, text)) + "'");
    }
    if (suppress) {
      co_return std::nullopt;
    }
    error->to_exception()->raise();
  }
  CallResult& result = std::get<CallResult>(answer);
  result.action = Json(std::move(action));
  validate_payload(result, _ocpp_version());
  co_return camel_to_snake_case(result.payload);
}

asio::awaitable<ReceivedAnswer> ChargePoint::_get_specific_response(
    std::string unique_id, double timeout, std::shared_ptr<Connection> sent_on) {
  using LoopClock = std::chrono::steady_clock;  // the clock of the loop's timers
  const SteadyDuration limit = span_of(timeout);
  const auto deadline = platform::clock().steady_now() + limit;
  const Json wanted(std::move(unique_id));
  LoopClock::time_point wait_end = LoopClock::now() + limit;
  for (;;) {
    bool foreign = false;
    while (std::optional<ReceivedAnswer> message = _response_queue.try_pop()) {
      if (unique_id_of(message->frame) == wanted) {
        co_return std::move(*message);
      }
      if (LOG.is_enabled_for(log::ERROR)) {
        LOG.error("Ignoring response with unknown unique id: " +
                  (message->unreadable ? "unreadable, unique_id=" +
                                             excerpt(toolbox::py_str(unique_id_of(message->frame)))
                                       : excerpt(masked_repr(message->frame, ""))));
      }
      foreign = true;
    }
    if (sent_on == nullptr || _ended_connection.lock() == sent_on) {
      throw ConnectionClosed("");
    }
    if (foreign) {
      // What is left of the one deadline; foreign answers never stretch it.
      const SteadyDuration left = deadline - platform::clock().steady_now();
      if (left < SteadyDuration::zero()) {
        throw dcf::TimeoutError("");
      }
      wait_end = LoopClock::now() + left;
    }
    if (LoopClock::now() >= wait_end) {
      throw dcf::TimeoutError("");
    }
    // An answer, the end of the connection or the time wakes it; a cancellation makes the next
    // await fail.
    auto waiting = _answer_or_end.wait(wait_end);
    co_await std::move(waiting);
  }
}

}  // namespace dcf::ocpp
