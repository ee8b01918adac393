#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "redis_utils/unix_socket_path.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::cloudiot {

namespace command {
class CommandBase;
}

// The per-connector channel of cloud messages worth sending only once and only now:
// "cloud_iot-<conn_id>:one_shot" on the volatile server. Nothing is stored: a message reaches
// only the subscriptions that exist when it is published.
//
// The instance subscribes one plain subscription per connector when it is built: in the
// supervisor, before the charging processes are forked, so that producers in any process publish
// from the start. Children only publish and never read the copies they inherit; the supervisor's
// cloud thread reads, on its event loop.
class OneShotHandler : public toolbox::Singleton<OneShotHandler> {
 public:
  // The volatile server's socket, before the first instance; the station's by default.
  static void configure(std::string volatile_sock);
  // The connector's channel, as the producers name it.
  static std::string channel(int conn_id);

  // Publishes the command's record, as it is, on the connector's channel.
  void write(const command::CommandBase& command, int conn_id);

  // The next message of the connector's channel, rebuilt by the generic rebuild, or nothing when
  // none came within 1 s, the item was no published message, or it cannot be rebuilt (logged as
  // "Failed to instantiate command from message: " and dropped). The wait never holds the loop.
  // A lost subscription is made again with back-off (what was published meanwhile is lost); a
  // connector without a subscription is dcf::IndexError.
  boost::asio::awaitable<std::unique_ptr<command::CommandBase>> read(int conn_id);

 private:
  friend class toolbox::Singleton<OneShotHandler>;
  OneShotHandler();

  struct Subscription;
  boost::asio::awaitable<bool> resubscribe(Subscription& s,
                                           std::chrono::steady_clock::time_point deadline);
  std::unique_ptr<command::CommandBase> rebuild(const redis_utils::Message& message);

  inline static std::string _volatile_sock{redis_utils::UnixSocketPath::volatile_sock};

  log::Logger& _logger;
  redis_utils::RedisInterface _ri;
  // One per connector, at the connector's position; the loop's alone after construction.
  std::vector<std::unique_ptr<Subscription>> _one_shot_pubsub;
};

}  // namespace dcf::cloudiot
