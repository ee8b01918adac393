#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <utility>

namespace dcf::ocpp16 {

// The OCPP thread's event loop as other threads hand work to it. The thread closes it before the
// loop goes away; work handed over afterwards is refused rather than lost in a loop that is gone.
class OcppLoop {
 public:
  explicit OcppLoop(boost::asio::io_context& context) : _context(&context) {}
  OcppLoop(const OcppLoop&) = delete;
  OcppLoop& operator=(const OcppLoop&) = delete;

  // Queues `work` to run on the loop's thread; false, and nothing queued, once closed.
  template <class Work>
  bool post(Work&& work) {
    std::lock_guard lock(_mutex);
    if (_context == nullptr) {
      return false;
    }
    boost::asio::post(*_context, std::forward<Work>(work));
    return true;
  }

  // Refuses every later hand-over. Called by the loop's thread before the loop goes away.
  void close() {
    std::lock_guard lock(_mutex);
    _context = nullptr;
  }

  bool closed() const {
    std::lock_guard lock(_mutex);
    return _context == nullptr;
  }

 private:
  mutable std::mutex _mutex;          // guards _context
  boost::asio::io_context* _context;  // null once closed
};

}  // namespace dcf::ocpp16
