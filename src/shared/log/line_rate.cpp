/*
 * Limits repeated log lines to one per period and words the count of those suppressed.
 */
#include "log/line_rate.hpp"

#include <string>

namespace dcf::log {

std::optional<std::size_t> LineRate::allow() {
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard lock(_mutex);
  // The first call returns 0. If two calls then fall within the period, the next one after it
  // returns 2.
  if (_written && now - *_written < _period) {
    ++_held_back;
    return std::nullopt;
  }
  _written = now;
  const std::size_t held_back = _held_back;
  _held_back = 0;
  return held_back;
}

std::string held_back_text(std::size_t held_back) {
  return held_back == 0 ? std::string()
                        : " (" + std::to_string(held_back) + " more since the last such line)";
}

}  // namespace dcf::log
