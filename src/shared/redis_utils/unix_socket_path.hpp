#pragma once

#include <string_view>

namespace dcf::redis_utils {

// The Unix sockets of the station's two Redis servers.
struct UnixSocketPath {
  UnixSocketPath() = delete;
  // Emptied at every start: factory data, run-time values, channels, locks.
  static constexpr std::string_view volatile_sock = "/var/run/redis/volatile/redis-server.sock";
  // User configuration, history and the other stores that outlive a restart.
  static constexpr std::string_view persistent_sock = "/var/run/redis/persistent/redis-server.sock";
};

}  // namespace dcf::redis_utils
