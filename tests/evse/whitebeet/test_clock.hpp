#pragma once

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.hpp"

namespace dcf::evse::whitebeet::testing {

// A clock for commands that pause while exchanges run on real time: pauses of 0.03 s and more
// are recorded and only move the clock on; shorter ones (the framing link's polls) really wait.
// The wall time stands at a given moment.
class PauseClock final : public platform::Clock {
 public:
  explicit PauseClock(double wall_seconds = 1'700'000'000.0)
      : _wall(std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::duration<double>(wall_seconds)))) {}

  std::chrono::system_clock::time_point system_now() override { return _wall; }
  std::chrono::steady_clock::time_point steady_now() override {
    std::lock_guard guard(_mutex);
    return std::chrono::steady_clock::now() + _offset;
  }
  void sleep_for(std::chrono::nanoseconds span) override {
    if (span < std::chrono::milliseconds(30)) {
      std::this_thread::sleep_for(span);
      return;
    }
    std::lock_guard guard(_mutex);
    _offset += span;
    _pauses.push_back(std::chrono::duration<double>(span).count());
  }
  std::vector<double> pauses() const {
    std::lock_guard guard(_mutex);
    return _pauses;
  }

 private:
  const std::chrono::system_clock::time_point _wall;
  mutable std::mutex _mutex;  // guards _offset and _pauses
  std::chrono::nanoseconds _offset{0};
  std::vector<double> _pauses;
};

}  // namespace dcf::evse::whitebeet::testing
