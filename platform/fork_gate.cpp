#include "platform/fork_gate.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "platform/futex_event.hpp"

namespace dcf::platform {
namespace {

using Steady = std::chrono::steady_clock;
namespace fx = futex_event;

constexpr auto kPatience = std::chrono::seconds(5);

// All constant-initialised: nothing here is built lazily.
std::atomic<std::uint32_t> busy{0};    // taking part and not quiet
std::atomic<std::uint32_t> closed{0};  // 1 while a fork waits for the busy ones or happens
std::mutex forkers;                    // one fork through the gate at a time

thread_local int participations = 0;  // ForkParticipation objects of this thread
thread_local bool quiet = false;      // whether this thread is out of the busy count

void leave() noexcept {
  busy.fetch_sub(1);
  if (closed.load() != 0) {
    fx::wake_all(busy, false);
  }
}

void enter() noexcept {
  for (;;) {
    if (const std::uint32_t c = closed.load(); c != 0) {
      fx::wait_while(closed, c, false, nullptr);
      continue;
    }
    busy.fetch_add(1);
    if (closed.load() == 0) {
      return;
    }
    leave();  // a fork closed the gate meanwhile: let it go first
  }
}

bool counted() {
  return participations > 0 && !quiet;
}

}  // namespace

ForkCountedThread::ForkCountedThread() : _counted(true) {
  if (counted()) {
    busy.fetch_add(1);  // a fork under way waits for the caller anyway
  } else {
    enter();
  }
}

void ForkCountedThread::joined() noexcept {
  if (_counted) {
    _counted = false;
    leave();
  }
}

void ForkCountedThread::begin_in_thread() noexcept {
  participations = 1;
  quiet = false;
}

ForkParticipation::ForkParticipation() {
  if (participations++ == 0) {
    quiet = false;
    enter();
  }
}

ForkParticipation::~ForkParticipation() {
  if (--participations == 0) {
    if (!quiet) {
      leave();
    }
    quiet = false;
  }
}

ForkQuiet::ForkQuiet() noexcept : _left(counted()) {
  if (_left) {
    quiet = true;
    leave();
  }
}

ForkQuiet::~ForkQuiet() {
  if (_left) {
    enter();
    quiet = false;
  }
}

pid_t fork_parked() {
  std::unique_lock one(forkers);
  const std::uint32_t own = counted() ? 1 : 0;
  closed.store(1);
  const Steady::time_point until = Steady::now() + kPatience;
  for (;;) {
    const std::uint32_t now = busy.load();
    if (now <= own) {
      break;
    }
    if (!fx::wait_while(busy, now, false, &until) || Steady::now() >= until) {
      std::fprintf(stderr, "fork: %u thread(s) still busy after %lld s; forking all the same\n",
                   now - own, static_cast<long long>(kPatience.count()));
      break;
    }
  }
  const pid_t pid = ::fork();
  const int fork_errno = errno;
  if (pid == 0) {
    busy.store(own);  // the other threads do not exist here
  }
  closed.store(0);
  fx::wake_all(closed, false);
  one.unlock();
  errno = fork_errno;
  return pid;
}

}  // namespace dcf::platform
