#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "toolbox/wakeup.hpp"

namespace dcf::ocpp {

// An unbounded first-in first-out queue between the coroutines of one loop: adding never
// waits, taking may wait for an item with a time limit. Not for use across threads.
template <class T>
class AsyncQueue {
 public:
  void push(T item) {
    _items.push_back(std::move(item));
    _arrived.notify();
  }

  // The oldest item, taken out, or nullopt when the queue is empty.
  std::optional<T> try_pop() {
    if (_items.empty()) {
      return std::nullopt;
    }
    std::optional<T> item(std::move(_items.front()));
    _items.pop_front();
    return item;
  }

  // The oldest item, taken out as soon as there is one, or nullopt when none came within
  // `limit` (measured by the loop's timer). Cancelling the waiting coroutine ends the wait with
  // operation_aborted.
  boost::asio::awaitable<std::optional<T>> take(std::chrono::steady_clock::duration limit) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto deadline =
        limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
    for (;;) {
      std::optional<T> item = try_pop();
      if (item || Clock::now() >= deadline) {
        co_return item;
      }
      // A cancellation wakes the wait and makes the next await fail.
      auto waiting = _arrived.wait(deadline);
      co_await std::move(waiting);
    }
  }

  std::size_t size() const { return _items.size(); }
  bool empty() const { return _items.empty(); }

 private:
  std::deque<T> _items;
  toolbox::Wakeup _arrived;  // wakes a take that waits
};

}  // namespace dcf::ocpp
