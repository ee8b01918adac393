#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "platform/clock.hpp"
#include "platform/futex_event.hpp"

namespace dcf::toolbox {

// A flag that the threads of one process wait on: set, clear, is_set and wait with an optional
// time-out on the steady clock. A set wakes every thread waiting at that moment, even when it is
// cleared again before they run. One futex word and no lock, so a wait is a quiet point for forks.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set() { platform::futex_event::set(_word, false); }
  void clear() { platform::futex_event::clear(_word); }
  bool is_set() const { return platform::futex_event::is_set(_word); }
  // Returns true when the event is set or was set during the wait, false on time-out.
  bool wait(std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
    return platform::futex_event::wait(_word, false, timeout);
  }
  // Waits until one of `events` is set or was set during the wait (true), or the time-out
  // passed (false): a thread that waits for its work and for its stop in one wait.
  static bool wait_any(std::initializer_list<Event*> events,
                       std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
    std::array<std::atomic<std::uint32_t>*, 4> words{};
    std::size_t n = 0;
    for (Event* event : events) {
      if (n < words.size()) {
        words[n++] = &event->_word;
      }
    }
    return platform::futex_event::wait_any(std::span(words.data(), n), timeout);
  }
  // The same wait made through the platform clock, for sleeps that tests run on a manual clock:
  // there it is recorded as a sleep of `span` and returns at once.
  bool wait_on_clock(std::chrono::nanoseconds span) {
    return platform::clock().wait_event(_word, span);
  }

 private:
  std::atomic<std::uint32_t> _word{0};
};

}  // namespace dcf::toolbox
