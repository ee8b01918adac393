/*
 * Turns car announcements into JSON and publishes them on one Redis channel, and hands out
 * listener threads for the receiving side. Both directions share one Redis interface, which takes
 * its socket when the singleton is built, so a later configure() does not move it.
 */
#include "ocpp16/handlers/broadcast_handler.hpp"

#include <utility>

#include "log/logger.hpp"

namespace dcf::ocpp16 {

std::string_view to_text(BroadcastMessageType type) {
  return wire_text(type);
}

toolbox::Json BroadcastMessage::to_json() const {
  toolbox::Json json = toolbox::Json::object();
  json["type"] = to_text(type);
  // Copied, so the message can be sent again.
  json["data"] = data;
  return json;
}

void BroadcastHandler::configure(std::string redis_persistent_sock) {
  _persistent_sock = std::move(redis_persistent_sock);
}

BroadcastHandler::BroadcastHandler() : _ri(_persistent_sock) {
  _ri.set_logger(&log::get_logger("OCPP_BroadcastHandler"));
}

void BroadcastHandler::broadcast_message(const BroadcastMessage& message) {
  _ri.publish(REDIS_BROADCAST_CHANNEL, message.to_json());
}

redis_utils::ListenerThread BroadcastHandler::subscribe_in_thread(
    std::string_view channel, redis_utils::RedisInterface::Callback callback,
    std::function<void()> resubscribed) const {
  return _ri.subscribe_in_thread(channel, std::move(callback), std::move(resubscribed));
}

}  // namespace dcf::ocpp16
