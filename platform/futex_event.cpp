#include "platform/futex_event.hpp"

#include <linux/futex.h>
#include <linux/time_types.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include "platform/fork_gate.hpp"

namespace dcf::platform::futex_event {
namespace {

using Steady = std::chrono::steady_clock;

std::uint32_t* raw(std::atomic<std::uint32_t>& word) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return reinterpret_cast<std::uint32_t*>(&word);
}

int op(int base, bool shared) {
  return shared ? base : base | FUTEX_PRIVATE_FLAG;
}

// The kernel takes its own time type, two 64-bit fields on every ABI, from the futex calls; on a
// 32-bit ABI the C library's timespec is half its size and never stands in for it.
using KernelTime = __kernel_timespec;
static_assert(sizeof(KernelTime) == 16 && sizeof(KernelTime::tv_sec) == 8,
              "the kernel's time type of the futex calls has two 64-bit fields");

// A 32-bit ABI has the futex call with the kernel's 64-bit time under a number of its own; the
// old number takes a 32-bit time there. A 64-bit ABI has one call, which takes the 64-bit time.
#ifdef SYS_futex_time64
constexpr long FUTEX_CALL = SYS_futex_time64;
// The kernel's 32-bit time of the old call, for a kernel older than the 64-bit one (before 5.1).
struct OldKernelTime {
  std::int32_t tv_sec;
  std::int32_t tv_nsec;
};
#else
constexpr long FUTEX_CALL = SYS_futex;
#endif

// The steady clock is CLOCK_MONOTONIC, which FUTEX_WAIT_BITSET and the vectored wait take as an
// absolute deadline.
KernelTime to_kernel_time(Steady::time_point at) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  return KernelTime{ns / 1'000'000'000, ns % 1'000'000'000};
}

Steady::time_point deadline_after(std::chrono::nanoseconds timeout) {
  // Far deadlines are capped at a year instead of overflowing the clock.
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365);
  return Steady::now() + std::clamp(timeout, std::chrono::nanoseconds(0), kLongest);
}

}  // namespace

bool wait_while(std::atomic<std::uint32_t>& word, std::uint32_t expected, bool shared,
                const Steady::time_point* until) noexcept {
  KernelTime at{};
  if (until != nullptr) {
    at = to_kernel_time(*until);
  }
  long rc = ::syscall(FUTEX_CALL, raw(word), op(FUTEX_WAIT_BITSET, shared), expected,
                      until != nullptr ? &at : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
#ifdef SYS_futex_time64
  if (rc == -1 && errno == ENOSYS) {
    // A monotonic deadline fits the old call's 32-bit seconds for 68 years of uptime.
    OldKernelTime old{static_cast<std::int32_t>(at.tv_sec), static_cast<std::int32_t>(at.tv_nsec)};
    rc = ::syscall(SYS_futex, raw(word), op(FUTEX_WAIT_BITSET, shared), expected,
                   until != nullptr ? &old : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  }
#endif
  return !(rc == -1 && errno == ETIMEDOUT);
}

void wake_all(std::atomic<std::uint32_t>& word, bool shared) noexcept {
  // No time: the old call number serves every kernel.
  ::syscall(SYS_futex, raw(word), op(FUTEX_WAKE, shared), INT_MAX, nullptr, nullptr, 0);
}

void set(std::atomic<std::uint32_t>& word, bool shared) noexcept {
  std::uint32_t seen = word.load(std::memory_order_relaxed);
  do {
    if (seen & 1u) {
      return;  // already set: its waiters were woken by that set
    }
  } while (!word.compare_exchange_weak(seen, (seen + 2u) | 1u, std::memory_order_release,
                                       std::memory_order_relaxed));
  wake_all(word, shared);
}

void clear(std::atomic<std::uint32_t>& word) noexcept {
  word.fetch_and(~1u, std::memory_order_release);
}

bool wait(std::atomic<std::uint32_t>& word, bool shared,
          std::optional<std::chrono::nanoseconds> timeout) noexcept {
  const std::uint32_t seen = word.load(std::memory_order_acquire);
  if (seen & 1u) {
    return true;
  }
  const Steady::time_point deadline = timeout ? deadline_after(*timeout) : Steady::time_point{};
  const Steady::time_point* const until = timeout ? &deadline : nullptr;
  ForkQuiet quiet;
  for (;;) {
    const bool in_time = wait_while(word, seen, shared, until);
    // Only a set changes a clear word: set now, or set and cleared since.
    if (word.load(std::memory_order_acquire) != seen) {
      return true;
    }
    if (!in_time || (until && Steady::now() >= *until)) {
      return false;
    }
  }
}

namespace {

// FUTEX2 flags of one waiter: a 32-bit word, of this process or shared.
unsigned waitv_flags(bool shared) {
  return shared ? FUTEX_32 : FUTEX_32 | FUTEX_PRIVATE_FLAG;
}
// Where the kernel has no vectored wait: each word looked at this often.
constexpr std::chrono::milliseconds kSlice{20};

// One vectored wait while every word holds what was seen; false once `until` passed. -1 when the
// kernel does not offer the call.
int wait_vector(std::span<const Waited> words, std::span<const std::uint32_t> seen,
                const Steady::time_point* until) noexcept {
  std::array<futex_waitv, FUTEX_WAITV_MAX> waiters{};
  for (std::size_t i = 0; i < words.size(); ++i) {
    waiters[i].val = seen[i];
    waiters[i].uaddr = reinterpret_cast<std::uintptr_t>(raw(*words[i].word));
    waiters[i].flags = waitv_flags(words[i].shared);
  }
  KernelTime at{};
  if (until != nullptr) {
    at = to_kernel_time(*until);
  }
  const long rc = ::syscall(SYS_futex_waitv, waiters.data(), static_cast<unsigned>(words.size()),
                            0U, until != nullptr ? &at : nullptr, CLOCK_MONOTONIC);
  if (rc == -1 && errno == ENOSYS) {
    return -1;
  }
  return rc == -1 && errno == ETIMEDOUT ? 0 : 1;
}

}  // namespace

bool wait_any(std::span<std::atomic<std::uint32_t>* const> words,
              std::optional<std::chrono::nanoseconds> timeout) noexcept {
  std::array<Waited, FUTEX_WAITV_MAX> waited{};
  const std::size_t n = std::min<std::size_t>(words.size(), FUTEX_WAITV_MAX);
  for (std::size_t i = 0; i < n; ++i) {
    waited[i] = Waited{words[i], false};
  }
  return wait_any(std::span<const Waited>(waited.data(), n), timeout);
}

bool wait_any(std::span<const Waited> words,
              std::optional<std::chrono::nanoseconds> timeout) noexcept {
  std::array<std::uint32_t, FUTEX_WAITV_MAX> seen{};
  const std::size_t n = std::min<std::size_t>(words.size(), FUTEX_WAITV_MAX);
  for (std::size_t i = 0; i < n; ++i) {
    seen[i] = words[i].word->load(std::memory_order_acquire);
    if (seen[i] & 1u) {
      return true;
    }
  }
  const Steady::time_point deadline = timeout ? deadline_after(*timeout) : Steady::time_point{};
  const Steady::time_point* const until = timeout ? &deadline : nullptr;
  ForkQuiet quiet;
  for (;;) {
    int in_time = wait_vector(words.first(n), std::span(seen).first(n), until);
    if (in_time < 0) {
      // An old kernel: short waits on the first word, the others looked at between them.
      Steady::time_point slice_end = Steady::now() + kSlice;
      if (until && *until < slice_end) {
        slice_end = *until;
      }
      wait_while(*words[0].word, seen[0], words[0].shared, &slice_end);
      in_time = !until || Steady::now() < *until ? 1 : 0;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (words[i].word->load(std::memory_order_acquire) != seen[i]) {
        return true;
      }
    }
    if (in_time == 0 || (until && Steady::now() >= *until)) {
      return false;
    }
  }
}

}  // namespace dcf::platform::futex_event
