#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace dcf::log {

// Bounds how often one kind of line is written, for lines that outside clients cause at will (a
// refused connection or opening): at most one per period; those held back meanwhile are counted
// and told with the next one written. Thread-safe.
class LineRate {
 public:
  explicit LineRate(std::chrono::steady_clock::duration period) : _period(period) {}

  // Whether a line may be written now: the count of lines held back since the last one written;
  // none while the period since it lasts (this line is then counted).
  std::optional<std::size_t> allow();

 private:
  const std::chrono::steady_clock::duration _period;
  std::mutex _mutex;  // guards the members below
  std::optional<std::chrono::steady_clock::time_point> _written;
  std::size_t _held_back = 0;
};

// " (N more since the last such line)" for N held back; empty for none.
std::string held_back_text(std::size_t held_back);

}  // namespace dcf::log
