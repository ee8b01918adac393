#include "webserver/login_limit.hpp"

#include <algorithm>

#include "platform/clock.hpp"

namespace dcf::webserver {

bool LoginLimiter::blocked(const std::string& address) {
  const Time now = platform::clock().steady_now();
  const std::lock_guard lock(_mutex);
  const auto it = _entries.find(address);
  return it != _entries.end() && now < it->second.blocked_until;
}

bool LoginLimiter::failed(const std::string& address) {
  const Time now = platform::clock().steady_now();
  const std::lock_guard lock(_mutex);
  auto it = _entries.find(address);
  if (it == _entries.end()) {
    if (_entries.size() >= _settings.max_addresses) {
      // Room is made by the address seen least recently among those not blocked: a block lasts
      // its time whatever the others do. With every one blocked the table grows; each block
      // costs its address `max_failures` tries, and ends.
      auto oldest = _entries.end();
      for (auto e = _entries.begin(); e != _entries.end(); ++e) {
        if (now >= e->second.blocked_until &&
            (oldest == _entries.end() || e->second.last_seen < oldest->second.last_seen)) {
          oldest = e;
        }
      }
      if (oldest != _entries.end()) {
        _entries.erase(oldest);
      }
    }
    it = _entries.emplace(address, Entry{}).first;
  }
  Entry& entry = it->second;
  entry.last_seen = now;
  while (!entry.failures.empty() && now - entry.failures.front() >= _settings.window) {
    entry.failures.pop_front();
  }
  entry.failures.push_back(now);
  if (entry.failures.size() < _settings.max_failures) {
    return false;
  }
  entry.failures.clear();
  entry.blocked_until = now + _settings.block;
  return true;
}

void LoginLimiter::succeeded(const std::string& address) {
  const std::lock_guard lock(_mutex);
  _entries.erase(address);
}

}  // namespace dcf::webserver
