#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace dcf::ocpp {

// An unbounded first-in first-out queue between the coroutines of one loop: adding never
// waits. Not for use across threads.
template <class T>
class AsyncQueue {
 public:
  void push(T item) { _items.push_back(std::move(item)); }

  // The oldest item, taken out, or nullopt when the queue is empty.
  std::optional<T> try_pop() {
    if (_items.empty()) {
      return std::nullopt;
    }
    std::optional<T> item(std::move(_items.front()));
    _items.pop_front();
    return item;
  }

  std::size_t size() const { return _items.size(); }
  bool empty() const { return _items.empty(); }

 private:
  std::deque<T> _items;
};

}  // namespace dcf::ocpp
