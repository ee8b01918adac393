#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <deque>
#include <utility>

namespace dcf::ocpp {

// A mutual-exclusion lock between the coroutines of one loop, not re-entrant, granted in the
// order in which it was asked for. The holder keeps a Guard, which releases the lock on every way
// out of its scope (return, failure, cancellation, or the coroutine's frame destroyed with its
// loop). A waiter that is cancelled leaves the line and fails with operation_aborted. Not for use
// across threads; the lock outlives every coroutine that waits for it or holds it.
class AsyncLock {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept : _lock(std::exchange(other._lock, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        reset();
        _lock = std::exchange(other._lock, nullptr);
      }
      return *this;
    }
    ~Guard() { reset(); }

    // Releases the lock now.
    void reset() {
      if (_lock != nullptr) {
        std::exchange(_lock, nullptr)->release();
      }
    }

   private:
    friend class AsyncLock;
    explicit Guard(AsyncLock* lock) : _lock(lock) {}
    AsyncLock* _lock;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Waits for the lock behind those who asked before.
  boost::asio::awaitable<Guard> lock() {
    if (!_locked) {
      _locked = true;
      co_return Guard(this);
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, boost::asio::steady_timer::time_point::max());
    Waiter waiter{&timer};
    _waiters.push_back(&waiter);
    // Leaves the line when the wait ends without the lock; passes on a lock granted but never
    // taken (the frame destroyed before it resumed).
    struct Leave {
      AsyncLock& lock;
      Waiter& waiter;
      ~Leave() {
        if (!waiter.granted) {
          std::erase(lock._waiters, &waiter);
        } else if (!waiter.taken) {
          lock.release();
        }
      }
    } leave{*this, waiter};
    auto waiting = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await std::move(waiting);  // ends when granted, or when the coroutine is cancelled
    if (!waiter.granted) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    waiter.taken = true;
    co_return Guard(this);
  }

  bool locked() const { return _locked; }
  // How many coroutines wait for the lock.
  std::size_t waiting() const { return _waiters.size(); }

 private:
  struct Waiter {
    boost::asio::steady_timer* timer;
    bool granted = false;  // the lock was handed to this waiter
    bool taken = false;    // and it took it
  };

  // Hands the lock straight to the first waiter, so that nobody overtakes the line.
  void release() {
    if (_waiters.empty()) {
      _locked = false;
      return;
    }
    Waiter* next = _waiters.front();
    _waiters.pop_front();
    next->granted = true;
    next->timer->cancel();
  }

  bool _locked = false;
  std::deque<Waiter*> _waiters;  // in the order they asked
};

}  // namespace dcf::ocpp
