#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include "toolbox/stop_event_thread.hpp"

namespace dcf::ocpp16 {

// One blocking call made on a thread of its own, so that the loop that waits for it goes on
// serving everything else. The owner starts it, awaits it on the loop and keeps it until it has
// been joined: a coroutine that goes away while it waits (cancelled, or dropped with its loop)
// leaves the call running, and the destructor waits for its end.
class BlockingCall : public toolbox::StopEventThread {
 public:
  BlockingCall(std::string class_name, std::function<void()> work);
  ~BlockingCall() override;

  // Waits, looking every `poll`, until the call has returned, then returns or rethrows what the
  // call threw. The loop's cancellation ends the wait and leaves the call running.
  boost::asio::awaitable<void> wait(std::chrono::milliseconds poll);

 protected:
  void run() override;

 private:
  std::function<void()> _work;
  std::exception_ptr _error;  // written by the thread before it ends, read after the join
};

}  // namespace dcf::ocpp16
