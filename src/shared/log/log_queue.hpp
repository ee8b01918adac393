#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dcf::log {

// The bounded queue of formatted log lines shared by every process: a ring in its own shared
// anonymous mapping, guarded by a robust process-shared mutex (a holder that died is recovered)
// with a futex event that wakes the reader. Made before any fork; many writers, one reader.
class LogQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = 1000;
  static constexpr std::size_t kDefaultBytes = 2 * 1024 * 1024;

  // `capacity` lines and `bytes` of text at most. Fails with std::system_error when the memory
  // cannot be mapped.
  explicit LogQueue(std::size_t capacity = kDefaultCapacity, std::size_t bytes = kDefaultBytes);
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Adds a line without waiting for room: false when the queue is full. A line longer than a
  // quarter of the text space is cut to that length.
  bool put_nowait(std::string_view line) noexcept;
  // Takes the oldest line into `out`; waits at most `timeout` (forever without one), and in a
  // thread that reads the stop request (platform/stop_request.hpp) no longer than until it is
  // raised. False when nothing came.
  bool get(std::string& out, std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
  bool get_nowait(std::string& out);
  // Waits like get() for the first line, then takes every line waiting, in order, under one lock;
  // appends them to `out` and returns how many.
  std::size_t get_all(std::vector<std::string>& out,
                      std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

  std::size_t size() const;
  std::size_t capacity() const;
  std::size_t max_line() const;

 private:
  struct Ring;
  class Locked;
  bool take_locked(std::string& out);
  // Runs `take` under the lock once a line is there; false when none came in time.
  template <typename Take>
  bool take_when_there(const std::optional<std::chrono::nanoseconds>& timeout, Take take);

  Ring* _ring;
  std::size_t _mapped;
};

}  // namespace dcf::log
