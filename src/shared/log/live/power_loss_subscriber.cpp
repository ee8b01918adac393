#include "log/live/power_loss_subscriber.hpp"

#include <memory>

#include "log/log_handler.hpp"
#include "redis_utils/redis_interface.hpp"

namespace dcf::log {
namespace {

// The truth of a value as the notices mean it: false, 0, "", [], {} and null are false.
bool truthy(const toolbox::Json& v) {
  if (v.is_boolean()) {
    return v.get<bool>();
  }
  if (v.is_number()) {
    return v.get<double>() != 0.0;
  }
  if (v.is_string() || v.is_array() || v.is_object()) {
    return !v.empty();
  }
  return false;
}

}  // namespace

PowerLossSubscribe power_loss_subscriber(std::string unix_socket_path) {
  return [path = std::move(unix_socket_path)](std::function<void(bool)> callback) {
    // Lives as long as the writer process, which ends with _exit.
    static std::unique_ptr<redis_utils::RedisInterface> ri;
    static std::unique_ptr<redis_utils::ListenerThread> listener;
    ri = std::make_unique<redis_utils::RedisInterface>(path);
    ri->set_logger(&LogHandler::instance().get_logger("LogWriter"));
    ri->client().command({"PING"});  // an unreachable server fails the subscription here
    listener = std::make_unique<redis_utils::ListenerThread>(ri->subscribe_in_thread(
        POWER_LOST_CHANNEL, [cb = std::move(callback)](const toolbox::Json& msg) {
          cb(msg.is_object() && msg.contains("power_lost") && truthy(msg["power_lost"]));
        }));
    listener->start();
  };
}

}  // namespace dcf::log
