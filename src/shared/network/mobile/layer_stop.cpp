#include "network/mobile/layer_stop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "network/mobile/exceptions.hpp"
#include "platform/clock.hpp"

namespace dcf::network::mobile {
namespace {

using std::chrono::duration;
using std::chrono::nanoseconds;

// Made at start-up, before any thread: the stop flag, its descriptor and the one mutex and
// condition of every layer wait.
std::atomic<bool> g_stopped{false};
const int g_stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
std::mutex g_wait_mutex;  // guards the flags of every ReadyEvent
std::condition_variable g_wait_cond;

// How long a wait on a test clock gives the peer in real time before the clock moves on.
constexpr double TEST_CLOCK_GRACE_S = 0.02;
constexpr double TEST_CLOCK_PATIENT_GRACE_S = 2.0;
// The step by which a wait without bytes moves a test clock.
constexpr double TEST_CLOCK_STEP_S = 0.25;

bool real_clock() {
  return dynamic_cast<platform::RealClock*>(&platform::clock()) != nullptr;
}

int milliseconds_up(double seconds) {
  if (seconds <= 0) {
    return 0;
  }
  return static_cast<int>(std::min(std::ceil(seconds * 1000.0), 3'600'000.0));
}

nanoseconds span(double seconds) {
  return std::chrono::duration_cast<nanoseconds>(duration<double>(std::max(seconds, 0.0)));
}

// Polls `fd` (or only the stop when fd < 0) for `seconds` of real time: whether fd is readable.
bool poll_real(int fd, double seconds) {
  pollfd fds[2] = {{g_stop_fd, POLLIN, 0}, {fd, POLLIN, 0}};
  const int count = fd >= 0 ? 2 : 1;
  const auto deadline = std::chrono::steady_clock::now() + span(seconds);
  for (;;) {
    const double left = duration<double>(deadline - std::chrono::steady_clock::now()).count();
    const int n = ::poll(fds, count, milliseconds_up(left));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    LayerStop::throw_if_requested();
    return n > 0 && count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
}

}  // namespace

void LayerStop::request() {
  {
    std::lock_guard lock(g_wait_mutex);
    g_stopped = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(g_stop_fd, &one, sizeof one);
  g_wait_cond.notify_all();
}

void LayerStop::clear() {
  std::uint64_t count = 0;
  (void)!::read(g_stop_fd, &count, sizeof count);
  std::lock_guard lock(g_wait_mutex);
  g_stopped = false;
}

bool LayerStop::requested() {
  return g_stopped.load();
}

void LayerStop::throw_if_requested() {
  if (g_stopped.load()) {
    throw ModemStopped();
  }
}

int LayerStop::fd() {
  return g_stop_fd;
}

void pause(double seconds) {
  LayerStop::throw_if_requested();
  if (!real_clock()) {
    platform::clock().sleep(seconds);
    LayerStop::throw_if_requested();
    return;
  }
  std::unique_lock lock(g_wait_mutex);
  g_wait_cond.wait_for(lock, span(seconds), [] { return g_stopped.load(); });
  lock.unlock();
  LayerStop::throw_if_requested();
}

bool wait_readable(int fd, double seconds, bool patient) {
  LayerStop::throw_if_requested();
  if (real_clock()) {
    return poll_real(fd, seconds);
  }
  if (poll_real(fd, patient ? TEST_CLOCK_PATIENT_GRACE_S : TEST_CLOCK_GRACE_S)) {
    return true;
  }
  platform::clock().sleep(seconds);
  LayerStop::throw_if_requested();
  return false;
}

void ReadyEvent::set() {
  {
    std::lock_guard lock(g_wait_mutex);
    _flag = true;
  }
  g_wait_cond.notify_all();
}

void ReadyEvent::clear() {
  std::lock_guard lock(g_wait_mutex);
  _flag = false;
}

bool ReadyEvent::is_set() const {
  std::lock_guard lock(g_wait_mutex);
  return _flag;
}

bool ReadyEvent::wait(std::optional<double> timeout) {
  platform::Clock& clock = platform::clock();
  const bool real = real_clock();
  const double deadline = timeout ? clock.monotonic() + *timeout : 0.0;
  std::unique_lock lock(g_wait_mutex);
  for (;;) {
    if (g_stopped.load()) {
      throw ModemStopped();
    }
    if (_flag) {
      return true;
    }
    const double left = timeout ? deadline - clock.monotonic() : TEST_CLOCK_STEP_S;
    if (timeout && left <= 0) {
      return false;
    }
    if (real) {
      if (timeout) {
        g_wait_cond.wait_for(lock, span(left));
      } else {
        g_wait_cond.wait(lock);
      }
      continue;
    }
    // A test clock: a short real wait for a set, then the clock moves on.
    if (g_wait_cond.wait_for(lock, span(TEST_CLOCK_GRACE_S),
                             [this] { return _flag || g_stopped.load(); })) {
      continue;
    }
    lock.unlock();
    clock.sleep(std::min(left, TEST_CLOCK_STEP_S));
    lock.lock();
  }
}

bool ReadyEvent::pause_until_set(double seconds) {
  LayerStop::throw_if_requested();
  if (!real_clock()) {
    if (is_set()) {
      return true;
    }
    platform::clock().sleep(seconds);
    LayerStop::throw_if_requested();
    return is_set();
  }
  std::unique_lock lock(g_wait_mutex);
  g_wait_cond.wait_for(lock, span(seconds), [this] { return _flag || g_stopped.load(); });
  const bool set = _flag;
  lock.unlock();
  LayerStop::throw_if_requested();
  return set;
}

}  // namespace dcf::network::mobile
