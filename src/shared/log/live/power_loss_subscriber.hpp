#pragma once

#include <string>

#include "log/log_writer.hpp"
#include "redis_utils/unix_socket_path.hpp"

namespace dcf::log {

// The channel of the volatile server on which power-loss notices ({"power_lost": true}) arrive.
inline constexpr const char* POWER_LOST_CHANNEL = "power_loss:power_lost_channel";

// The log writer's power-loss hook: subscribes (in the process that calls it) to the notices on
// the server at `unix_socket_path` and calls back with whether "power_lost" holds a true value.
// The subscription fails at once with the server's error when the server cannot be reached.
PowerLossSubscribe power_loss_subscriber(
    std::string unix_socket_path = std::string(redis_utils::UnixSocketPath::volatile_sock));

}  // namespace dcf::log
