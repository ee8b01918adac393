#include "platform/stop_wake.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/fork_guard.hpp"

namespace dcf::platform {
namespace {

thread_local int own_stop_fd = -1;

}  // namespace

StopWake::StopWake() : _fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), _owner(current_pid()) {
  if (_fd < 0) {
    throw std::system_error(errno, std::generic_category(), "stop wake-up");
  }
}

StopWake::~StopWake() {
  ::close(_fd);
}

void StopWake::enter() const noexcept {
  own_stop_fd = _fd;
}

void StopWake::signal() noexcept {
  if (current_pid() != _owner) {
    return;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(_fd, &one, sizeof one);
}

int this_thread_stop_fd() noexcept {
  return own_stop_fd;
}

}  // namespace dcf::platform
