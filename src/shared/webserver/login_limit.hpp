#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace dcf::webserver {

// Counts failed log-ins per client address: after `max_failures` within `window`, the address
// is refused for `block`. A success clears its count. The table keeps at most `max_addresses`,
// the least recently seen going first, but a blocked address stays until its block ends.
// Thread-safe; time from the program's clock.
class LoginLimiter {
 public:
  struct Settings {
    std::size_t max_failures = 5;
    std::chrono::seconds window{300};
    std::chrono::seconds block{300};
    std::size_t max_addresses = 1024;
  };

  LoginLimiter() : LoginLimiter(Settings{}) {}
  explicit LoginLimiter(Settings settings) : _settings(settings) {}

  bool blocked(const std::string& address);
  // True when this failure starts a block.
  bool failed(const std::string& address);
  void succeeded(const std::string& address);

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Entry {
    std::deque<Time> failures;  // within the window
    Time blocked_until{};
    Time last_seen{};
  };

  const Settings _settings;
  std::mutex _mutex;  // guards _entries
  std::unordered_map<std::string, Entry> _entries;
};

}  // namespace dcf::webserver
