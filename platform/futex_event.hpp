#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

// An event kept in one 32-bit word: bit 0 is the flag, the bits above count the sets, so that a
// waiter notices a set that was cleared again before it woke. A fresh word (0) is a clear event.
// `shared` words live in memory shared between processes and are waited on by all of them; the
// others serve the threads of one process. A waiter that is killed while it waits leaves nothing
// behind. A wait is a quiet point for forks (platform/fork_gate.hpp).
namespace dcf::platform::futex_event {

void set(std::atomic<std::uint32_t>& word, bool shared) noexcept;
void clear(std::atomic<std::uint32_t>& word) noexcept;
inline bool is_set(const std::atomic<std::uint32_t>& word) noexcept {
  return (word.load(std::memory_order_acquire) & 1u) != 0;
}
// True when the event is set or was set during the wait; false when `timeout` passed first.
// Without a time-out it waits until a set.
bool wait(std::atomic<std::uint32_t>& word, bool shared,
          std::optional<std::chrono::nanoseconds> timeout) noexcept;

// The same for several private (process-local) words at once: true as soon as one of them is set
// or was set during the wait.
bool wait_any(std::span<std::atomic<std::uint32_t>* const> words,
              std::optional<std::chrono::nanoseconds> timeout) noexcept;

// One word of a mixed wait: shared between processes or private.
struct Waited {
  std::atomic<std::uint32_t>* word;
  bool shared;
};
// The same for words of both kinds.
bool wait_any(std::span<const Waited> words,
              std::optional<std::chrono::nanoseconds> timeout) noexcept;

// The bare futex calls on a word: wait while it holds `expected` (until the CLOCK_MONOTONIC
// deadline `until` when given; false once it passed), and wake every waiter.
bool wait_while(std::atomic<std::uint32_t>& word, std::uint32_t expected, bool shared,
                const std::chrono::steady_clock::time_point* until) noexcept;
void wake_all(std::atomic<std::uint32_t>& word, bool shared) noexcept;

}  // namespace dcf::platform::futex_event
