#pragma once

#include <memory>
#include <string>

#include "log/handlers.hpp"
#include "redis_utils/unix_socket_path.hpp"

namespace dcf::log {

// Publishes each line unchanged on the "logs" channel of the volatile Redis server, through the
// process's one channel publisher (log/live/channel_publisher.hpp): the caller only queues the
// line and never waits on Redis. A server that cannot be reached, or that stops answering, costs
// lines on the channel and nothing else.
class RedisPublisherHandler : public FormattingHandler {
 public:
  explicit RedisPublisherHandler(
      std::string unix_socket_path = std::string(redis_utils::UnixSocketPath::volatile_sock));
  ~RedisPublisherHandler() override;

 protected:
  void emit(const LogRecord& record) override;
  // The publisher's queue has a lock of its own.
  bool serialised() const override { return false; }

 private:
  std::string _unix_socket_path;
};

// Makes every logger that the factory fits from now on publish on the "logs" channel of the
// server at `unix_socket_path`. Called by the program at start, before any child is forked.
void install_channel_outlet(
    std::string unix_socket_path = std::string(redis_utils::UnixSocketPath::volatile_sock));

}  // namespace dcf::log
