#include "hardware/power_loss_redis_handler.hpp"

#include <memory>

#include "log/log_handler.hpp"
#include "toolbox/truthy.hpp"

namespace dcf::hardware {

PowerLossRedisHandler::PowerLossRedisHandler(std::string_view unix_socket_path)
    : _logger(log::LogHandler::instance().get_logger("PowerLossRedisHandler")),
      _ri(unix_socket_path) {}

redis_utils::Lock PowerLossRedisHandler::lock() const {
  return _ri.lock(std::string(_LOCK), {.timeout = _LOCK_LIFETIME, .blocking_timeout = _LOCK_WAIT});
}

void PowerLossRedisHandler::register_power_lost_change(bool value) {
  _logger.debug(std::string("registering power_lost change: ") + (value ? "True" : "False"));
  redis_utils::Lock held = lock();
  redis_utils::LockGuard guard(held);
  _ri.set(_POWER_LOST_KEY, value);
  toolbox::Json message = toolbox::Json::object();
  message["power_lost"] = value;
  _ri.publish(_POWER_LOST_CHANNEL, message);
}

redis_utils::ListenerThread PowerLossRedisHandler::subscribe_power_loss_change(
    redis_utils::RedisInterface::Callback callback) {
  _logger.debug("Subscribing to power loss change");
  redis_utils::Lock held = lock();
  redis_utils::LockGuard guard(held);
  redis_utils::ListenerThread listener =
      _ri.subscribe_in_thread(_POWER_LOST_CHANNEL, std::move(callback));
  listener.start();
  return listener;
}

log::PowerLossSubscribe power_loss_hook(std::string unix_socket_path) {
  return [path = std::move(unix_socket_path)](std::function<void(bool)> callback) {
    // Live as long as the writer's process, which ends with _exit.
    static std::unique_ptr<PowerLossRedisHandler> handler;
    static std::unique_ptr<redis_utils::ListenerThread> listener;
    listener.reset();
    handler = std::make_unique<PowerLossRedisHandler>(path);
    listener = std::make_unique<redis_utils::ListenerThread>(
        handler->subscribe_power_loss_change([cb = std::move(callback)](const toolbox::Json& msg) {
          cb(msg.is_object() && msg.contains("power_lost") && toolbox::truthy(msg["power_lost"]));
        }));
  };
}

}  // namespace dcf::hardware
