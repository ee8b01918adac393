#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "redis_utils/connection_pool.hpp"

struct redisContext;

namespace dcf::redis_utils {

// One record read from a subscription: `type` is "message" for a published message, "subscribe"
// or "unsubscribe" for the server's confirmations (whose `data` is the subscription count).
struct Message {
  std::string type;
  std::string channel;
  std::string data;
};

struct PubSubOptions {
  // Drop the server's subscribe and unsubscribe confirmations.
  bool ignore_subscribe_messages = false;
};

// A subscription with a connection of its own, opened at the first subscribe and closed when the
// object goes. Used by one thread at a time; movable, not copyable.
class PubSub {
 public:
  PubSub(ConnectionPool& pool, PubSubOptions options);
  PubSub(PubSub&& other) noexcept;
  PubSub& operator=(PubSub&& other) noexcept;
  PubSub(const PubSub&) = delete;
  PubSub& operator=(const PubSub&) = delete;
  ~PubSub();

  void subscribe(std::string_view channel);
  void unsubscribe(std::string_view channel);
  const std::set<std::string, std::less<>>& channels() const { return _channels; }
  bool ignore_subscribe_messages() const { return _options.ignore_subscribe_messages; }

  // Waits at most `timeout_s` seconds (0: only what has already arrived; below 0: without end)
  // for one record. Returns nullopt when none came in time, when the record was a confirmation
  // that this object drops, or when the calling thread was asked to stop
  // (ListenerThread::wake_fd()). A broken connection throws dcf::ConnectionError; a record of an
  // unexpected shape RedisError.
  std::optional<Message> get_message(double timeout_s);

  // Opens a fresh connection and subscribes it to every channel this object had.
  void reconnect();

  // The connection's descriptor, for a wait on it in an event loop; -1 when this process has no
  // connection. Only for waiting: reads and writes stay with this object.
  int fd() const;

 private:
  void ensure_connected();
  void send(std::string_view verb, std::string_view channel);
  void close() noexcept;

  ConnectionPool* _pool;
  PubSubOptions _options;
  redisContext* _ctx = nullptr;
  pid_t _pid = 0;
  std::set<std::string, std::less<>> _channels;
};

}  // namespace dcf::redis_utils
