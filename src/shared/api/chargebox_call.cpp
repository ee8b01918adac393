// The calling end of the command API: one request and its answer over the Redis server.
#include <chrono>
#include <exception>

#include "api/chargebox.hpp"
#include "platform/clock.hpp"
#include "toolbox/codec.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/truthy.hpp"
#include "toolbox/uuid.hpp"

namespace dcf::api {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

Deadline deadline_after(const redis_utils::Timeout& timeout) {
  return platform::clock().steady_now() +
         std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::duration<double>(timeout.seconds().value_or(0.0)));
}

double seconds_left(Deadline deadline) {
  return std::chrono::duration<double>(deadline - platform::clock().steady_now()).count();
}

}  // namespace

Json ChargeboxApi::call(const ApiCommand& command) const {
  if (!_redis_interface) {
    throw ApiException("API not initialized. Call initialize() first.");
  }
  if (find_class(command.class_name()) == nullptr) {
    throw ApiException("Command " + std::string(command.class_name()) + " not registered");
  }
  return _process_evse_command(command);
}

Json ChargeboxApi::_process_evse_command(const ApiCommand& command) const {
  const std::string text = command.text();
  _logger.debug("Processing command: " + text);
  const std::string uuid = toolbox::new_uuid4();
  const std::string res_channel = response_channel(uuid);
  Json payload = Json::object();
  payload["class"] = command.class_name();
  payload["uuid"] = uuid;
  payload["timestamp"] = platform::clock().monotonic();
  payload["kwargs"] = command.kwargs();
  const redis_utils::RedisInterface& ri = *_redis_interface;
  try {
    // Subscribed, as the server confirms, before the request goes out, so that the answer
    // cannot be missed.
    redis_utils::PubSub pubsub = ri.pubsub({.ignore_subscribe_messages = false});
    ri.subscribe_to_channel(res_channel, pubsub);
    Json data;
    try {
      await_subscription(pubsub, payload);
      ri.publish(_config.req_channel, payload);
      data = _process_response(_wait_for_response(pubsub, res_channel, payload));
    } catch (...) {
      try {
        ri.unsubscribe(pubsub, res_channel);
      } catch (const std::exception&) {
        // the first failure is the one reported
      }
      throw;
    }
    ri.unsubscribe(pubsub, res_channel);
    return data;
  } catch (const ApiRefusal& e) {
    _logger.error("Error processing command " + text + ": " + e.what());
    std::throw_with_nested(
        ApiRefusal(std::string("Command processing failed: ") + e.what(), e.error_map()));
  } catch (const std::exception& e) {
    _logger.error("Error processing command " + text + ": " + e.what());
    std::throw_with_nested(ApiException(std::string("Command processing failed: ") + e.what()));
  }
}

std::string ChargeboxApi::timeout_text(const Json& payload) const {
  return "Request " + payload.at("uuid").get<std::string>() + " timed out after " +
         _config.req_timeout.text() + "s";
}

void ChargeboxApi::await_subscription(redis_utils::PubSub& pubsub, const Json& payload) const {
  const Deadline deadline = deadline_after(_config.req_timeout);
  for (;;) {
    const double remaining = seconds_left(deadline);
    if (remaining <= 0) {
      throw ApiException(timeout_text(payload));
    }
    std::optional<redis_utils::Message> message = pubsub.get_message(remaining);
    if (message && message->type == "subscribe") {
      return;
    }
  }
}

Json ChargeboxApi::_wait_for_response(redis_utils::PubSub& pubsub, std::string_view res_channel,
                                      const Json& payload) const {
  const Deadline deadline = deadline_after(_config.req_timeout);
  for (;;) {
    const double remaining = seconds_left(deadline);
    if (remaining <= 0) {
      throw ApiException(timeout_text(payload));
    }
    std::optional<redis_utils::Message> message = pubsub.get_message(remaining);
    if (message && message->type == "message" && message->channel == res_channel) {
      return toolbox::convert_str_to_type(std::move(message->data));
    }
  }
}

Json ChargeboxApi::_process_response(const Json& response) const {
  if (!response.is_object() || !response.contains("response")) {
    throw ApiException("Invalid response format");
  }
  const Json& inner = response["response"];
  if (!inner.is_object()) {
    throw ApiException("Invalid response format");
  }
  const auto error = inner.find("error");
  if (error != inner.end() && toolbox::truthy(*error)) {
    const std::string message = toolbox::py_str(*error);
    _logger.error("Error in evse command: " + message);
    const auto refused = inner.find("refused");
    if (refused != inner.end() && refused->is_object() && !refused->empty()) {
      throw ApiRefusal(message, *refused);
    }
    throw ApiException(message);
  }
  const auto data = inner.find("data");
  return data != inner.end() ? *data : Json(nullptr);
}

}  // namespace dcf::api
