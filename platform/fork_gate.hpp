#pragma once

#include <sys/types.h>

// Keeps a fork away from threads that are inside something. A child made by fork has only the
// forking thread; whatever another thread was in the middle of at that instant (building a lazily
// made static, holding a lock of a library, such as the allocator's) stays half-done in the child
// for ever. So the threads of our own thread bases take part in a gate: such a thread counts as
// busy while it runs, except at its quiet points (waits in which it holds nothing: futex waits,
// polls, sleeps, joins). fork_parked() closes the gate, waits until every other taking part is
// quiet, forks and opens it again; a thread that leaves a quiet point meanwhile waits at the gate
// until the fork is done. Threads that do not take part are not waited for.
namespace dcf::platform {

// Counts a thread of ours as busy from before it is created until after it has been joined: its
// start and its end (the thread library's and the sanitizers' own work, TLS destructors) are no
// quiet points. The owner makes it just before creating the thread and calls joined() after the
// join (or lets it go, if the thread could not be made); the thread's body first calls
// begin_in_thread(). A thread that ended and is not joined yet still holds forks up (for at most
// the patience of fork_parked()).
class ForkCountedThread {
 public:
  ForkCountedThread();
  ~ForkCountedThread() { joined(); }
  ForkCountedThread(const ForkCountedThread&) = delete;
  ForkCountedThread& operator=(const ForkCountedThread&) = delete;

  void joined() noexcept;
  static void begin_in_thread() noexcept;

 private:
  bool _counted;
};

// Held by a thread for as long as its body runs (nesting is harmless); the thread's own start and
// end are not covered (ForkCountedThread is, for the threads of our thread bases).
class ForkParticipation {
 public:
  ForkParticipation();
  ~ForkParticipation();
  ForkParticipation(const ForkParticipation&) = delete;
  ForkParticipation& operator=(const ForkParticipation&) = delete;
};

// Around a wait in which the calling thread holds no lock and builds nothing: a fork may happen
// meanwhile. Does nothing on a thread that does not take part or is already quiet. A loop that
// never waits makes one and drops it at a point where it holds nothing: a fork that is waiting
// happens there.
class ForkQuiet {
 public:
  ForkQuiet() noexcept;
  ~ForkQuiet();
  ForkQuiet(const ForkQuiet&) = delete;
  ForkQuiet& operator=(const ForkQuiet&) = delete;

 private:
  bool _left;  // whether this object made the thread quiet
};

// fork() once every other thread that takes part is quiet. A thread that stays busy longer than
// a few seconds (blocked on a peer that stopped answering) is given up on with a line on standard
// error, and the fork goes on. Returns what fork() returns.
pid_t fork_parked();

}  // namespace dcf::platform
