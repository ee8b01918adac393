#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace dcf::toolbox {

// A flag that the threads of one process wait on: set, clear, is_set and wait with an optional
// time-out on the steady clock. A set wakes every thread waiting at that moment, even when it is
// cleared again before they run.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void clear();
  bool is_set() const { return _flag.load(std::memory_order_acquire); }
  // Returns true when the event is set or was set during the wait, false on time-out.
  bool wait(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

 private:
  std::mutex _mutex;  // guards _sets and the writes of _flag
  std::condition_variable _cond;
  std::atomic<bool> _flag{false};
  std::uint64_t _sets = 0;
};

}  // namespace dcf::toolbox
