/*
 * Formats records into lines and hands them to the process's channel publisher, so the logging
 * thread does not wait for Redis.
 */
#include "log/live/redis_publisher_handler.hpp"

#include "log/live/channel_publisher.hpp"
#include "log/log_handler.hpp"

namespace dcf::log {

RedisPublisherHandler::RedisPublisherHandler(std::string unix_socket_path)
    : _unix_socket_path(std::move(unix_socket_path)) {}

RedisPublisherHandler::~RedisPublisherHandler() = default;

void RedisPublisherHandler::emit(const LogRecord& record) {
  thread_local std::string line;
  line.clear();
  format(record, line);
  // Looked up for each record, so a forked child gets its own publisher. push() copies the line,
  // which leaves the buffer free for reuse.
  ChannelPublisher::of(_unix_socket_path).push(line);
}

void install_channel_outlet(std::string unix_socket_path) {
  LogHandler::set_channel_outlet_factory(
      [path = unix_socket_path] { return std::make_shared<RedisPublisherHandler>(path); },
      [path = unix_socket_path] { ChannelPublisher::flush(path); });
}

}  // namespace dcf::log
