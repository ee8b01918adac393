#include "ocpp16/ocpp16_profiles/blocking_call.hpp"

#include <utility>

#include "ocpp16/managers/loop_pause.hpp"

// GCC 12 mishandles temporaries in a full-expression that also holds a co_await: the awaited
// call is made in a statement of its own.

namespace dcf::ocpp16 {

BlockingCall::BlockingCall(std::string class_name, std::function<void()> work)
    : StopEventThread(std::move(class_name)), _work(std::move(work)) {}

BlockingCall::~BlockingCall() {
  if (is_alive()) {
    join();
  }
}

boost::asio::awaitable<void> BlockingCall::wait(std::chrono::milliseconds poll) {
  while (is_alive()) {
    auto pausing = pause_for(poll);
    co_await std::move(pausing);
  }
  join();  // the thread has left run(): at once
  if (_error) {
    std::rethrow_exception(_error);
  }
}

void BlockingCall::run() {
  try {
    _work();
  } catch (...) {
    _error = std::current_exception();
  }
}

}  // namespace dcf::ocpp16
