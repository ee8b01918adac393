#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

namespace dcf::testing {

// An event loop on a thread of its own, as the cloud thread runs one; the test thread hands it
// coroutines and waits for their results.
class LoopThread {
 public:
  LoopThread() : _guard(boost::asio::make_work_guard(_io)), _thread([this] { _io.run(); }) {}
  ~LoopThread() {
    _guard.reset();
    _io.stop();
    _thread.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  boost::asio::io_context& io() { return _io; }

  // Runs `op` on the loop and returns its result (or throws its error); a coroutine that has not
  // ended within the patience is an error of the test.
  template <typename T>
  T run(boost::asio::awaitable<T> op,
        std::chrono::milliseconds patience = std::chrono::seconds(60)) {
    auto done = start(std::move(op));
    if (done.wait_for(patience) != std::future_status::ready) {
      throw std::runtime_error("the coroutine did not end within the patience");
    }
    return done.get();
  }
  template <typename T>
  std::future<T> start(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(_io, std::move(op), boost::asio::use_future);
  }

 private:
  boost::asio::io_context _io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _guard;
  std::thread _thread;
};

}  // namespace dcf::testing
