#pragma once

#include <string_view>

namespace dcf::log {

// The channel of the volatile Redis server that carries every log line live.
inline constexpr std::string_view REDIS_CHANNEL = "logs";

}  // namespace dcf::log
