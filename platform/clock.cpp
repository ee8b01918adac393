#include "platform/clock.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "platform/errors.hpp"
#include "platform/fork_gate.hpp"
#include "platform/futex_event.hpp"
#include "platform/wall_clock.hpp"

namespace dcf::platform {

namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// Made at compile time and never destroyed: no thread builds it, so no fork can find it half
// made, and it serves until the very end.
union NeverDestroyed {
  constexpr NeverDestroyed() : clock() {}
  ~NeverDestroyed() {}
  RealClock clock;
};
constinit NeverDestroyed real;

RealClock& real_clock() {
  return real.clock;
}

// Built while the program starts, before any thread can exist: a process forked while another
// thread was inside the first call would otherwise inherit its half-done construction and wait
// for ever at its first reading of the time.
[[maybe_unused]] const bool real_clock_built = (real_clock(), true);

std::atomic<Clock*> current{nullptr};

nanoseconds to_span(double seconds) {
  // A span beyond a century is as good as forever and must not overflow the nanosecond count.
  constexpr double kLongest = 100.0 * 365 * 24 * 3600;
  if (std::isnan(seconds) || seconds <= 0.0) {
    return nanoseconds(0);
  }
  if (seconds > kLongest) {
    seconds = kLongest;
  }
  return duration_cast<nanoseconds>(duration<double>(seconds));
}

}  // namespace

double Clock::time() {
  return duration<double>(system_now().time_since_epoch()).count();
}

double Clock::monotonic() {
  return duration<double>(steady_now().time_since_epoch()).count();
}

void Clock::sleep(double seconds) {
  sleep_for(to_span(seconds));
}

bool Clock::wait_event(std::atomic<std::uint32_t>& event_word, nanoseconds span) {
  return futex_event::wait(event_word, false, std::max(span, nanoseconds(0)));
}

std::chrono::system_clock::time_point RealClock::system_now() {
  const std::optional<WallReading> now = read_wall_clock();
  if (!now) {
    const int error = errno;
    throw OSError(error, std::string("The wall clock cannot be read: ") + std::strerror(error));
  }
  return std::chrono::system_clock::time_point(duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(now->seconds) + nanoseconds(now->nanoseconds)));
}

std::chrono::steady_clock::time_point RealClock::steady_now() {
  return std::chrono::steady_clock::now();
}

void RealClock::sleep_for(nanoseconds span) {
  if (span > nanoseconds(0)) {
    ForkQuiet quiet;
    std::this_thread::sleep_for(span);
  }
}

ManualClock::ManualClock(double wall_start, double monotonic_start)
    : _wall(duration_cast<std::chrono::system_clock::duration>(duration<double>(wall_start))),
      _steady(
          duration_cast<std::chrono::steady_clock::duration>(duration<double>(monotonic_start))) {}

std::chrono::system_clock::time_point ManualClock::system_now() {
  std::lock_guard lock(_mutex);
  return _wall;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() {
  std::lock_guard lock(_mutex);
  return _steady;
}

void ManualClock::sleep_for(nanoseconds span) {
  if (span < nanoseconds(0)) {
    span = nanoseconds(0);
  }
  std::function<void()> hook;
  {
    std::lock_guard lock(_mutex);
    _sleeps.push_back(duration<double>(span).count());
    _wall += duration_cast<std::chrono::system_clock::duration>(span);
    _steady += duration_cast<std::chrono::steady_clock::duration>(span);
    hook = _on_sleep;
  }
  if (hook) {
    hook();
  }
}

ManualClock::~ManualClock() {
  _closing.store(true);
  while (_waiters.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool ManualClock::wait_event(std::atomic<std::uint32_t>& event_word, nanoseconds span) {
  // A worker may still wait here when the test's clock goes: the destructor ends the wait first.
  _waiters.fetch_add(1);
  struct Leave {
    std::atomic<int>& waiters;
    ~Leave() { waiters.fetch_sub(1); }
  } leave{_waiters};
  span = std::max(span, nanoseconds(0));
  bool set = false;
  bool advances = false;
  std::chrono::steady_clock::time_point until;
  {
    std::lock_guard lock(_mutex);
    _sleeps.push_back(duration<double>(span).count());
    advances = _event_waits_advance;
    until = _steady + duration_cast<std::chrono::steady_clock::duration>(span);
    if (advances) {
      set = futex_event::is_set(event_word);
      if (!set) {
        _wall += duration_cast<std::chrono::system_clock::duration>(span);
        _steady = until;
      }
    }
  }
  while (!advances) {
    if (futex_event::is_set(event_word)) {
      set = true;
      break;
    }
    if (_closing.load() || steady_now() >= until) {
      break;
    }
    // The time moves by advance() from another thread, which does not wake this one: look again
    // soon, and at once on a set.
    futex_event::wait(event_word, false, std::chrono::milliseconds(2));
  }
  std::function<void()> hook;
  {
    std::lock_guard lock(_mutex);
    hook = _on_sleep;
  }
  if (hook) {
    hook();
  }
  return set;
}

void ManualClock::set_event_waits_advance(bool on) {
  std::lock_guard lock(_mutex);
  _event_waits_advance = on;
}

void ManualClock::on_sleep(std::function<void()> hook) {
  std::lock_guard lock(_mutex);
  _on_sleep = std::move(hook);
}

void ManualClock::advance(nanoseconds span) {
  std::lock_guard lock(_mutex);
  _wall += duration_cast<std::chrono::system_clock::duration>(span);
  _steady += duration_cast<std::chrono::steady_clock::duration>(span);
}

void ManualClock::advance(double seconds) {
  advance(to_span(seconds));
}

void ManualClock::set_time(double wall_seconds) {
  std::lock_guard lock(_mutex);
  _wall = std::chrono::system_clock::time_point(
      duration_cast<std::chrono::system_clock::duration>(duration<double>(wall_seconds)));
}

std::vector<double> ManualClock::sleeps() const {
  std::lock_guard lock(_mutex);
  return _sleeps;
}

void ManualClock::clear_sleeps() {
  std::lock_guard lock(_mutex);
  _sleeps.clear();
}

Clock& clock() {
  Clock* c = current.load(std::memory_order_acquire);
  return c != nullptr ? *c : real_clock();
}

void set_clock(Clock* replacement) {
  current.store(replacement, std::memory_order_release);
}

ScopedClock::ScopedClock(Clock& replacement)
    : _previous(current.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() {
  current.store(_previous, std::memory_order_release);
}

}  // namespace dcf::platform
