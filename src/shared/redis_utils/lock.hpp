#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "redis_utils/connection_pool.hpp"

namespace dcf::redis_utils {

struct LockOptions {
  std::optional<double> timeout;           // seconds until the lock expires by itself; none: never
  double sleep = 0.1;                      // seconds between two attempts while waiting
  bool blocking = true;                    // an acquisition waits until the lock is free
  std::optional<double> blocking_timeout;  // longest wait of an acquisition; none: no limit
  bool thread_local_ = true;               // each thread owns its own acquisition
};

// A named lock on one key of the server that excludes every other holder, in any thread of any
// process. Acquiring stores a random ownership mark under the key (SET NX, with PX when a
// `timeout` is given); releasing deletes the key only while it still carries this holder's mark.
// Nothing is sent until the lock is used. One object may be shared by the threads of a process.
class Lock {
 public:
  Lock(ConnectionPool& pool, std::string name, LockOptions options = {});
  Lock(Lock&&) noexcept;
  Lock& operator=(Lock&&) noexcept;
  ~Lock();

  const std::string& name() const;

  // Returns false when the lock could not be taken (not blocking, or `blocking_timeout` passed).
  bool acquire();
  // LockError "Cannot release an unlocked lock" when this holder does not hold it;
  // LockNotOwnedError "Cannot release a lock that's no longer owned" when its mark is gone.
  void release();

  // Lockable: lock() throws LockError "Unable to acquire lock within the time specified" where
  // acquire() would return false.
  void lock();
  void unlock() { release(); }

 private:
  struct State;
  std::unique_ptr<State> _state;
};

// Holds a lock for a scope. A failed release at the end of the scope (the lock expired inside
// it) throws, unless the scope is already left by another error.
class LockGuard {
 public:
  explicit LockGuard(Lock& lock) : _lock(lock) { _lock.lock(); }
  // Takes over a lock that the caller has already acquired.
  LockGuard(Lock& lock, std::adopt_lock_t) : _lock(lock) {}
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() noexcept(false);

 private:
  Lock& _lock;
  int _exceptions = std::uncaught_exceptions();
};

}  // namespace dcf::redis_utils
