#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <vector>

namespace dcf::toolbox {

// Wakes the coroutines of one thread that wait for something to change. A waiter checks its
// condition and, only when it does not hold yet, waits until notify() or `deadline`; on one
// thread nothing can change between the check and the wait. Waiters check again after waking.
class Wakeup {
 public:
  boost::asio::awaitable<void> wait(std::chrono::steady_clock::time_point deadline) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, deadline);
    // Unlisted also when the waiting coroutine is destroyed with its loop.
    struct Listed {
      std::vector<boost::asio::steady_timer*>& list;
      boost::asio::steady_timer* timer;
      ~Listed() { std::erase(list, timer); }
    } listed{_waiting, &timer};
    _waiting.push_back(&timer);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  void notify() {
    for (boost::asio::steady_timer* waiter : _waiting) {
      waiter->cancel();
    }
  }

 private:
  std::vector<boost::asio::steady_timer*> _waiting;  // the timers of the waiters now waiting
};

}  // namespace dcf::toolbox
