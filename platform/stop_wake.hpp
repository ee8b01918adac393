#pragma once

#include <sys/types.h>

#include <atomic>

// Ends a thread's waits on descriptors at its stop. A thread base that owns its thread's stop
// makes a StopWake before it starts the thread; the thread makes it its own first thing
// (enter()), and every wait on descriptors in that thread (a socket's poll) watches
// this_thread_stop_fd() beside its own, so that a stop ends it at once rather than at its next
// time-out. A stop asked for in another process (a child forked from the owner, which has none
// of the owner's threads) writes nothing: the descriptor is the owner's.
namespace dcf::platform {

class StopWake {
 public:
  // An eventfd of the calling process; std::system_error when none can be made.
  StopWake();
  ~StopWake();
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;

  // On the new thread: this_thread_stop_fd() is this object's descriptor from now on.
  void enter() const noexcept;
  // Makes the descriptor readable for good; in the process that made it only.
  void signal() noexcept;

 private:
  int _fd;
  pid_t _owner;
};

// The calling thread's stop descriptor: readable once the thread is asked to stop; -1 on a
// thread whose stop has none. Only for waiting: never read it.
int this_thread_stop_fd() noexcept;

}  // namespace dcf::platform
