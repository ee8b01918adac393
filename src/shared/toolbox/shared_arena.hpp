#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/fork_guard.hpp"

namespace dcf::toolbox {

// A robust, process-shared, non-re-entrant mutex that lives in the shared arena. A lock whose
// holder died is taken over (EOWNERDEAD) and made consistent again. Lockable and TimedLockable.
class IpcMutex {
 public:
  IpcMutex() = delete;
  IpcMutex(const IpcMutex&) = delete;
  IpcMutex& operator=(const IpcMutex&) = delete;

  void lock();
  bool try_lock();
  bool try_lock_for(std::chrono::nanoseconds timeout);
  void unlock();

 private:
  friend class SharedArena;
  void init();
  pthread_mutex_t _mutex;
};

// An event shared by all processes: set, clear, is_set and wait with an optional time-out.
// It is one futex word, so a waiter that is killed while it waits leaves nothing behind (a
// process-shared condition variable would keep the killed waiter's share and hang later setters).
// A set wakes every process that waits at that moment, even when it is cleared right after.
class IpcEvent {
 public:
  IpcEvent() = delete;
  IpcEvent(const IpcEvent&) = delete;
  IpcEvent& operator=(const IpcEvent&) = delete;

  void set();
  void clear();
  bool is_set() const;
  // Returns whether the event is set; waits at most `timeout` when one is given.
  bool wait(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

 private:
  friend class SharedArena;
  void init();
  // Bit 0: the flag; the bits above count the sets, so that a waiter notices a set that was
  // cleared again before it woke.
  std::atomic<std::uint32_t> _word;
};

// The one anonymous shared mapping of the program. It is mapped on first use, which must come
// before any child process is forked: the supervisor maps it at start. Objects are allocated by
// name, and the same name gives the same object in every process forked afterwards.
class SharedArena {
 public:
  static SharedArena& instance();

  IpcMutex& mutex(std::string_view name);
  IpcEvent& event(std::string_view name);
  // A zeroed block of `bytes` bytes; `created` tells whether this call made it (so the caller
  // initialises it once).
  void* block(std::string_view name, std::size_t bytes, std::size_t align, bool* created = nullptr);
  // A new mutex without a name, distinct from every other one.
  IpcMutex& new_mutex();

 private:
  SharedArena();
  struct Header;
  // An empty name allocates without an entry in the name table.
  void* allocate(std::string_view name, std::uint32_t kind, std::size_t bytes, std::size_t align,
                 bool* created);
  Header* _header;
  std::size_t _size;
};

// Registers a process-wide mutex that a thread may hold while another thread forks with the
// program's one fork guard (platform/fork_guard.hpp).
inline void register_fork_guarded(std::mutex& m) {
  platform::register_fork_guarded(m);
}
inline void register_fork_guarded(std::recursive_mutex& m) {
  platform::register_fork_guarded(m);
}

}  // namespace dcf::toolbox
