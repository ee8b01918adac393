#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "log/log_writer.hpp"
#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "redis_utils/unix_socket_path.hpp"
#include "toolbox/errors.hpp"

namespace dcf::hardware {

// The power-loss flag on the volatile server: the last registered state under a key, each change
// published on a channel, both written under one lock so that a reader of the key after a
// message sees that message's state or a later one. Every user makes its own instance.
class PowerLossRedisHandler {
 public:
  static constexpr std::string_view _POWER_LOST_KEY = "power_loss:power_lost";
  static constexpr std::string_view _POWER_LOST_CHANNEL = "power_loss:power_lost_channel";
  static constexpr std::string_view _LOCK = "power_loss:lock";
  // The lock expires by itself after this many seconds (a holder that dies inside its section
  // does not block every other user), and an acquisition waits at most _LOCK_WAIT seconds.
  static constexpr double _LOCK_LIFETIME = 5.0;
  static constexpr double _LOCK_WAIT = 10.0;

  explicit PowerLossRedisHandler(
      std::string_view unix_socket_path = redis_utils::UnixSocketPath::volatile_sock);

  // Stores the state ("true" / "false") and publishes {"power_lost": value}, in that order, under
  // the lock. Errors of the server, or a lock not obtained in time, reach the caller.
  void register_power_lost_change(bool value);

  // Subscribes to the changes on a thread of its own, returned started; `callback` gets each
  // decoded message in publication order. The subscription is set up under the lock, so that an
  // unreachable server fails the call at once. Keep this handler alive as long as the thread.
  redis_utils::ListenerThread subscribe_power_loss_change(
      redis_utils::RedisInterface::Callback callback);

 private:
  redis_utils::Lock lock() const;

  log::Logger& _logger;
  redis_utils::RedisInterface _ri;
};

// The log writer's power-loss hook: in the process that calls it, subscribes through a
// PowerLossRedisHandler of its own (kept for the life of the process) and calls back with whether
// the message's "power_lost" holds a true value.
log::PowerLossSubscribe power_loss_hook(
    std::string unix_socket_path = std::string(redis_utils::UnixSocketPath::volatile_sock));

}  // namespace dcf::hardware
