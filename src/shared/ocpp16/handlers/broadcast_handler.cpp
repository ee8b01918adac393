#include "ocpp16/handlers/broadcast_handler.hpp"

#include <utility>

namespace dcf::ocpp16 {

std::string_view to_text(BroadcastMessageType type) {
  return type == BroadcastMessageType::car_connected ? "car_connected" : "car_disconnected";
}

void BroadcastHandler::configure(std::string redis_persistent_sock) {
  _persistent_sock = std::move(redis_persistent_sock);
}

BroadcastHandler::BroadcastHandler() : _ri(_persistent_sock) {}

void BroadcastHandler::broadcast_message(const BroadcastMessage& message) {
  toolbox::Json text = toolbox::Json::object();
  text["type"] = to_text(message.type);
  text["data"] = message.data;
  _ri.publish(REDIS_BROADCAST_CHANNEL, text);
}

}  // namespace dcf::ocpp16
