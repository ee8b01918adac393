// The floor of a stream of updates that each wait for an answer: a bare thread that waits the
// answer's time back to back and stamps each wake-up, so that the stream's gaps over the floor's,
// in the same windows of the same run, are what the exchange costs beyond its own waits.
#pragma once

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace dcf::bench {

// CLOCK_MONOTONIC in seconds, the clock of the device simulator's trace.
inline double monotonic_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// From its start until it is destroyed: waits `wait`, stamps, waits again.
class PacedStamps {
 public:
  explicit PacedStamps(std::chrono::microseconds wait)
      : _thread([this, wait] {
          while (!_stop.load(std::memory_order_relaxed)) {
            std::this_thread::sleep_for(wait);
            const double now = monotonic_seconds();
            std::lock_guard lock(_mutex);
            _stamps.push_back(now);
          }
        }) {}
  ~PacedStamps() {
    _stop = true;
    _thread.join();
  }
  PacedStamps(const PacedStamps&) = delete;
  PacedStamps& operator=(const PacedStamps&) = delete;

  std::vector<double> stamps() const {
    std::lock_guard lock(_mutex);
    return _stamps;
  }

 private:
  std::atomic<bool> _stop{false};
  mutable std::mutex _mutex;
  std::vector<double> _stamps;
  std::thread _thread;
};

// The stretches of `stamps` (ascending) with no gap over `apart` seconds, as [first, last].
inline std::vector<std::pair<double, double>> stretches(const std::vector<double>& stamps,
                                                        double apart) {
  std::vector<std::pair<double, double>> found;
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    if (i == 0 || stamps[i] - stamps[i - 1] > apart) {
      found.emplace_back(stamps[i], stamps[i]);
    } else {
      found.back().second = stamps[i];
    }
  }
  return found;
}

struct Gaps {
  double total_s = 0;
  double largest_s = 0;
  std::size_t count = 0;
  double mean_s() const { return count > 0 ? total_s / static_cast<double>(count) : 0; }
};

// The gaps between consecutive `stamps` that both fall in one of `windows`.
inline Gaps gaps_within(const std::vector<double>& stamps,
                        const std::vector<std::pair<double, double>>& windows) {
  Gaps gaps;
  for (const auto& [first, last] : windows) {
    for (std::size_t i = 1; i < stamps.size(); ++i) {
      if (stamps[i - 1] >= first && stamps[i] <= last) {
        const double gap = stamps[i] - stamps[i - 1];
        gaps.total_s += gap;
        gaps.largest_s = std::max(gaps.largest_s, gap);
        ++gaps.count;
      }
    }
  }
  return gaps;
}

}  // namespace dcf::bench
