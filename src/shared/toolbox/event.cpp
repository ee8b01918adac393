#include "toolbox/event.hpp"

#include <algorithm>

namespace dcf::toolbox {

void Event::set() {
  {
    std::lock_guard lock(_mutex);
    if (_flag.load(std::memory_order_relaxed)) {
      return;
    }
    _flag.store(true, std::memory_order_release);
    ++_sets;
  }
  _cond.notify_all();
}

void Event::clear() {
  std::lock_guard lock(_mutex);
  _flag.store(false, std::memory_order_release);
}

bool Event::wait(std::optional<std::chrono::nanoseconds> timeout) {
  std::unique_lock lock(_mutex);
  if (_flag.load(std::memory_order_relaxed)) {
    return true;
  }
  const std::uint64_t seen = _sets;
  const auto was_set = [&] { return _sets != seen; };
  if (!timeout) {
    _cond.wait(lock, was_set);
    return true;
  }
  // Capped so that a "very long" time-out cannot overflow the clock.
  constexpr std::chrono::nanoseconds kMax = std::chrono::hours(24 * 365);
  const auto wait_for = std::clamp(*timeout, std::chrono::nanoseconds(0), kMax);
  return _cond.wait_for(lock, wait_for, was_set);
}

}  // namespace dcf::toolbox
