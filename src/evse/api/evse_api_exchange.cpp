// The command side of EvseApi: one request to a connector's charging process and its answer.
#include <algorithm>
#include <chrono>
#include <exception>

#include "platform/stop_request.hpp"
#include "src/evse/api/evse_api.hpp"
#include "toolbox/codec.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/truthy.hpp"

namespace dcf::evse::api {
namespace {

using toolbox::Json;
// The waits are waits on a socket: they run on the monotonic clock itself, also in tests that
// replace the program's clock.
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

Deadline deadline_after(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double seconds_left(Deadline deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// The longest slice of a wait for a charging process, so that the stop request is seen.
constexpr double STOP_LOOK_S = 0.05;

// Once this process is being stopped, the charging processes (stopped with it) answer nothing
// more: a wait for one of them would only hold up the stop of the thread that asks.
bool stopping() {
  return platform::stop_request::raised();
}

// How often a request that no charging process heard is published again.
constexpr double LISTENER_LOOK_S = 0.05;

// One slice of a wait with `left` seconds to go.
double slice(double left) {
  return std::min(left, STOP_LOOK_S);
}

bool is_confirmation(const redis_utils::Message& message) {
  return message.type == "subscribe" || message.type == "unsubscribe";
}

// The subscription is in place once the server has confirmed it; only then can no answer slip
// past it. False when no confirmation came within `seconds`.
bool await_subscription(redis_utils::PubSub& pubsub, double seconds) {
  const Deadline deadline = deadline_after(seconds);
  for (double left = seconds; left > 0 && !stopping(); left = seconds_left(deadline)) {
    const std::optional<redis_utils::Message> message = pubsub.get_message(slice(left));
    if (message && message->type == "subscribe") {
      return true;
    }
  }
  return false;
}

std::string message_text(const redis_utils::Message& message) {
  Json shown = Json::object();
  shown["type"] = message.type;
  shown["channel"] = message.channel;
  shown["data"] = message.data;
  return toolbox::py_repr(shown);
}

// Idle connections kept per object; more are closed.
constexpr size_t MAX_IDLE = 4;

}  // namespace

redis_utils::PubSub EvseApi::take_subscription() const {
  {
    std::lock_guard hold(_idle_mutex);
    if (!_idle.empty()) {
      redis_utils::PubSub pubsub = std::move(_idle.back());
      _idle.pop_back();
      return pubsub;
    }
  }
  return _redis_interface.client().pubsub({});
}

void EvseApi::give_back(redis_utils::PubSub pubsub) const {
  const Deadline deadline = deadline_after(_req_timeout);
  try {
    for (double left = _req_timeout; left > 0; left = seconds_left(deadline)) {
      const std::optional<redis_utils::Message> message = pubsub.get_message(left);
      if (message && message->type == "unsubscribe") {
        std::lock_guard hold(_idle_mutex);
        if (_idle.size() < MAX_IDLE) {
          _idle.push_back(std::move(pubsub));
        }
        return;
      }
    }
  } catch (const std::exception&) {
    // a broken connection is not kept; the call's outcome stands
  }
}

bool EvseApi::_publish_request(redis_utils::PubSub& pubsub, const std::string& channel,
                               const Json& request) const {
  const Deadline deadline = deadline_after(_req_timeout);
  while (!stopping()) {
    if (_redis_interface.publish(channel, request) > 0) {
      return true;
    }
    const double left = seconds_left(deadline);
    if (left <= 0) {
      break;
    }
    // Only this call's answer channel is subscribed, and nothing answers a request no one heard:
    // the read is the wait.
    (void)pubsub.get_message(std::min(left, LISTENER_LOOK_S));
  }
  return false;
}

std::optional<redis_utils::Message> EvseApi::_await_answer(redis_utils::PubSub& pubsub,
                                                           std::string_view res_channel) const {
  const Deadline deadline = deadline_after(_req_timeout);
  for (double left = seconds_left(deadline); left > 0 && !stopping();
       left = seconds_left(deadline)) {
    std::optional<redis_utils::Message> message = pubsub.get_message(slice(left));
    if (!message || is_confirmation(*message)) {
      continue;
    }
    if (message->type != "message" || message->channel != res_channel) {
      _logger.warning("Got unexpected message in channel '" + std::string(res_channel) +
                      "': " + message_text(*message));
      continue;
    }
    return message;
  }
  return std::nullopt;
}

Json EvseApi::_process_evse_command(const EvseCommand& command, int conn_id) const {
  const Json request = command.to_dict();
  const std::string conn = std::to_string(conn_id);
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("Processing connector " + conn + " command: " + toolbox::py_repr(request));
  }
  const std::string res_channel = "evse_command_res-" + conn + ":" + command.uuid();
  if (stopping()) {
    const std::string text = "Request " + command.uuid() + " not sent: the process stops";
    _logger.warning(text);
    throw EvseApiException(text);
  }

  // This call's own subscription, on a connection no other call uses meanwhile; confirmations
  // are seen here only to know when the subscription stands and when it has ended.
  redis_utils::PubSub pubsub = take_subscription();
  std::optional<redis_utils::Message> answer;
  bool heard = false;
  try {
    _redis_interface.subscribe_to_channel(res_channel, pubsub);
    if (await_subscription(pubsub, _req_timeout)) {
      heard = _publish_request(pubsub, "evse_command_req-" + conn, request);
      if (heard) {
        answer = _await_answer(pubsub, res_channel);
      }
    }
  } catch (...) {
    try {
      _redis_interface.unsubscribe(pubsub, res_channel);
    } catch (const std::exception&) {
      // the first failure is the one reported
    }
    throw;
  }
  _redis_interface.unsubscribe(pubsub, res_channel);
  give_back(std::move(pubsub));

  if (!answer) {
    if (stopping()) {
      const std::string text = "Request " + command.uuid() + " broken off: the process stops";
      _logger.error(text);
      throw EvseApiException(text);
    }
    if (!heard) {
      // The connector's charging process is not running (yet): the station starts, or its
      // supervisor starts the process again.
      const std::string text = "Request " + command.uuid() +
                               " not taken: no charging process listens on connector " + conn;
      _logger.warning(text);
      throw EvseApiException(text);
    }
    const std::string text = "Request " + command.uuid() + " timed out";
    _logger.error(text);
    throw EvseApiException(text);
  }
  const Json decoded = toolbox::convert_str_to_type(std::move(answer->data));
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("Got response " + toolbox::py_repr(decoded));
  }
  const auto response = decoded.is_object() ? decoded.find("response") : decoded.end();
  if (response == decoded.end() || !response->is_object()) {
    throw dcf::ValueError("Malformed answer to request " + command.uuid() + ": " +
                          toolbox::py_repr(decoded));
  }
  const auto error = response->find("error");
  if (error != response->end() && toolbox::truthy(*error)) {
    const std::string text = "Error processing evse command. " + toolbox::py_str(*error);
    _logger.error(text);
    throw EvseApiException(text);
  }
  const auto data = response->find("data");
  return data != response->end() ? *data : Json(nullptr);
}

}  // namespace dcf::evse::api
