#pragma once

#include <signal.h>

#include "log/child_process.hpp"
#include "tests/fixtures/signal_process.hpp"

namespace dcf::log {

// Ends a started child process that a failed test left running (the log writer ignores SIGTERM),
// so that no child keeps reading the shared log queue or holding the test's output open.
class ChildGuard {
 public:
  explicit ChildGuard(ChildProcess& child) : _child(child) {}
  ~ChildGuard() {
    if (_child.is_alive()) {
      dcf::testing::signal_process(_child.pid(), SIGKILL);
      _child.join();
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

 private:
  ChildProcess& _child;
};

}  // namespace dcf::log
