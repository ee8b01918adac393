#include "platform/stop_request.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/clock.hpp"
#include "platform/futex_event.hpp"

namespace dcf::platform::stop_request {
namespace {

// A futex event (platform/futex_event.hpp): setting it is an atomic operation and one system
// call, both safe in a signal handler.
std::atomic<std::uint32_t> request{0};
thread_local bool reads_request = false;
thread_local std::chrono::milliseconds reader_grace{0};
std::atomic<std::int64_t> bound_ms{0};
// CLOCK_MONOTONIC ns of the first raise; 0 while none.
std::atomic<std::int64_t> raised_at_ns{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "set in a signal handler");

std::int64_t monotonic_ns() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

void raise() noexcept {
  const int saved = errno;
  std::int64_t none = 0;
  raised_at_ns.compare_exchange_strong(none, monotonic_ns(), std::memory_order_acq_rel);
  futex_event::set(request, false);
  errno = saved;
}

bool raised() noexcept {
  return futex_event::is_set(request);
}

double raised_for() noexcept {
  const std::int64_t at = raised_at_ns.load(std::memory_order_acquire);
  if (at == 0 || !raised()) {
    return 0.0;
  }
  return static_cast<double>(std::max<std::int64_t>(0, monotonic_ns() - at)) / 1e9;
}

void clear() noexcept {
  futex_event::clear(request);
  raised_at_ns.store(0, std::memory_order_release);
}

Reader::Reader(bool reads, std::chrono::milliseconds grace) noexcept
    : _before(reads_request), _grace_before(reader_grace) {
  reads_request = reads;
  reader_grace = grace;
}

Reader::~Reader() {
  reads_request = _before;
  reader_grace = _grace_before;
}

bool reads() noexcept {
  return reads_request;
}

std::chrono::milliseconds grace() noexcept {
  return reader_grace;
}

void bound_exchanges(std::chrono::milliseconds bound) noexcept {
  bound_ms.store(bound.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds exchange_bound() noexcept {
  return reads_request ? std::chrono::milliseconds{0}
                       : std::chrono::milliseconds{bound_ms.load(std::memory_order_relaxed)};
}

bool interrupts() noexcept {
  return reads_request && raised();
}

bool sleep_for(std::chrono::nanoseconds span) {
  if (!reads_request) {
    clock().sleep_for(span);
    return false;
  }
  if (raised()) {
    return true;
  }
  if (dynamic_cast<RealClock*>(&clock()) == nullptr) {
    clock().sleep_for(span);
    return raised();
  }
  return futex_event::wait(request, false, span);
}

bool wait_event(std::atomic<std::uint32_t>& word, bool shared,
                std::optional<std::chrono::nanoseconds> timeout) {
  if (!reads_request) {
    return futex_event::wait(word, shared, timeout);
  }
  const futex_event::Waited either[] = {{&word, shared}, {&request, false}};
  return futex_event::wait_any(either, timeout);
}

bool sleep(double seconds) {
  return sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds > 0 ? seconds : 0)));
}

}  // namespace dcf::platform::stop_request
