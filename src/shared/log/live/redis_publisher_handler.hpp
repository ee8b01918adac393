#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "log/handlers.hpp"
#include "redis_utils/unix_socket_path.hpp"

namespace dcf::redis_utils {
class RedisInterface;
}

namespace dcf::log {

// Publishes each line unchanged on the "logs" channel of the volatile Redis server. A server that
// cannot be reached costs the line on the channel and nothing else. The Redis client is made on
// the first line, so that making the outlet takes no lock of the Redis layer.
class RedisPublisherHandler : public FormattingHandler {
 public:
  explicit RedisPublisherHandler(
      std::string unix_socket_path = std::string(redis_utils::UnixSocketPath::volatile_sock));
  ~RedisPublisherHandler() override;

 protected:
  void emit(const LogRecord& record) override;
  // The connection pool serves concurrent callers; the outlet's lock is not held while waiting
  // on it, so that no fork finds the one held while the other is taken.
  bool serialised() const override { return false; }

 private:
  redis_utils::RedisInterface& interface();

  std::string _unix_socket_path;
  std::atomic<redis_utils::RedisInterface*> _ri{nullptr};  // made once, owned
};

// Makes every logger that the factory fits from now on publish on the "logs" channel of the
// server at `unix_socket_path`. Called by the program at start, before any child is forked.
void install_channel_outlet(
    std::string unix_socket_path = std::string(redis_utils::UnixSocketPath::volatile_sock));

}  // namespace dcf::log
