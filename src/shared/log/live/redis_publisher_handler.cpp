#include "log/live/redis_publisher_handler.hpp"

#include "log/log_config.hpp"
#include "log/log_handler.hpp"
#include "redis_utils/redis_interface.hpp"
#include "toolbox/errors.hpp"

namespace dcf::log {

RedisPublisherHandler::RedisPublisherHandler(std::string unix_socket_path)
    : _unix_socket_path(std::move(unix_socket_path)) {}

RedisPublisherHandler::~RedisPublisherHandler() {
  delete _ri.load();
}

redis_utils::RedisInterface& RedisPublisherHandler::interface() {
  redis_utils::RedisInterface* ri = _ri.load(std::memory_order_acquire);
  if (ri) {
    return *ri;
  }
  auto made = std::make_unique<redis_utils::RedisInterface>(_unix_socket_path);
  if (_ri.compare_exchange_strong(ri, made.get(), std::memory_order_acq_rel)) {
    return *made.release();
  }
  return *ri;
}

void RedisPublisherHandler::emit(const LogRecord& record) {
  // A line that the Redis layer logs while publishing is not published again from inside.
  thread_local bool publishing = false;
  if (publishing) {
    return;
  }
  publishing = true;
  struct Reset {
    ~Reset() { publishing = false; }
  } reset;
  thread_local std::string line;
  line.clear();
  format(record, line);
  try {
    interface().client().command({"PUBLISH", REDIS_CHANNEL, line});
  } catch (const dcf::ConnectionError&) {
    // the live stream is best effort: the server is down or restarting
  }
}

void install_channel_outlet(std::string unix_socket_path) {
  LogHandler::set_channel_outlet_factory([path = std::move(unix_socket_path)] {
    return std::make_shared<RedisPublisherHandler>(path);
  });
}

}  // namespace dcf::log
