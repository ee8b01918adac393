#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "redis_utils/connection_pool.hpp"
#include "redis_utils/lock.hpp"
#include "redis_utils/pipeline.hpp"
#include "redis_utils/pubsub.hpp"
#include "redis_utils/reply.hpp"
#include "toolbox/json.hpp"

namespace dcf::redis_utils {

// The raw client of one server: every command goes out as given and every reply comes back
// unconverted (texts stay texts). Each command borrows a connection of the pool for its
// exchange, so one client may serve many threads at once.
class Client {
 public:
  explicit Client(ConnectionPool& pool) : _pool(&pool) {}

  ConnectionPool& pool() const { return *_pool; }

  // Sends one command and returns its reply; error replies throw ResponseError, a failed
  // exchange or a reply later than COMMAND_DEADLINE dcf::ConnectionError.
  ReplyPtr command(std::span<const std::string_view> args) const {
    return command(args, std::chrono::milliseconds{0});
  }
  // The same for a command that waits on the server by itself (a blocking pop): its reply may
  // take `extra_wait` longer; none waits as long as the server takes.
  ReplyPtr command(std::span<const std::string_view> args,
                   std::optional<std::chrono::milliseconds> extra_wait) const;
  ReplyPtr command(std::initializer_list<std::string_view> args) const {
    return command(std::span<const std::string_view>(args.begin(), args.size()));
  }

  // The same with the reply as a value (see reply_to_json).
  toolbox::Json execute_command(std::span<const std::string_view> args) const;
  toolbox::Json execute_command(std::initializer_list<std::string_view> args) const {
    return execute_command(std::span<const std::string_view>(args.begin(), args.size()));
  }

  // A subscription object with a connection of its own.
  PubSub pubsub(PubSubOptions options = {}) const { return PubSub(*_pool, options); }
  Lock lock(std::string name, LockOptions options = {}) const {
    return Lock(*_pool, std::move(name), options);
  }
  Pipeline pipeline(bool transaction = true) const { return Pipeline(*_pool, transaction); }

 private:
  ConnectionPool* _pool;  // never destroyed
};

}  // namespace dcf::redis_utils
