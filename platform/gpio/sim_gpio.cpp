#include "platform/gpio/sim_gpio.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/errors.hpp"
#include "platform/fork_guard.hpp"
#include "platform/sim/sim_client.hpp"

namespace dcf::platform {
namespace {

constexpr auto WAIT_PATIENCE = std::chrono::seconds(5);

int send_request(int fd, const sim::Request& request) {
  ssize_t n;
  do {
    n = ::send(fd, &request, sizeof(request), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof(request)) ? 0 : (n < 0 ? errno : EPROTO);
}

int receive_reply(int fd, sim::Reply& reply) {
  ssize_t n;
  do {
    n = ::recv(fd, &reply, sizeof(reply), 0);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof(reply))) {
    return reply.status;
  }
  return n < 0 ? (errno == EAGAIN ? ETIMEDOUT : errno) : (n == 0 ? ECONNRESET : EPROTO);
}

}  // namespace

std::unique_ptr<GpioLine> SimGpioLine::output(const std::string& dir, int line, bool initial_high) {
  std::unique_ptr<SimGpioLine> made(new SimGpioLine(dir, line));
  made->request(sim::LineSetup::output, initial_high);
  return made;
}

std::unique_ptr<GpioLine> SimGpioLine::input(const std::string& dir, int line, GpioPull pull) {
  std::unique_ptr<SimGpioLine> made(new SimGpioLine(dir, line));
  made->request(pull == GpioPull::up ? sim::LineSetup::input_pull_up : sim::LineSetup::input,
                false);
  return made;
}

SimGpioLine::~SimGpioLine() {
  drop_wait_connection();
  try {
    release();
  } catch (const std::exception&) {
    // The simulator is gone: nothing is left to give back.
  }
}

void SimGpioLine::fail(const char* what, int err) const {
  throw dcf::OSError(
      err, "GPIO line " + std::to_string(_line) + ": " + what + ": " + sim::error_text(err));
}

void SimGpioLine::request(sim::LineSetup setup, bool initial_high) {
  if (_line < 0) {
    fail("cannot request", EINVAL);
  }
  sim::Request request{sim::Op::gpio_request,
                       0,
                       0,
                       static_cast<std::uint8_t>(setup),
                       static_cast<std::uint32_t>(_line),
                       initial_high ? 1u : 0u,
                       0,
                       0};
  sim::Reply reply{};
  if (sim::process_connection().call(_dir, request, {}, reply) != 0) {
    // No simulator, or it refused the line: as if the chip had no such line.
    fail(setup == sim::LineSetup::output ? "cannot request as output" : "cannot request as input",
         ENOENT);
  }
  _edges_seen = reply.count;
  _owner_pid = current_pid();
}

sim::Reply SimGpioLine::call(const char* what, sim::Op op, std::uint32_t value2) {
  if (_released) {
    fail(what, EBADF);
  }
  sim::Request request{op, 0, 0, 0, static_cast<std::uint32_t>(_line), value2, 0, 0};
  sim::Reply reply{};
  if (const int err = sim::process_connection().call(_dir, request, {}, reply)) {
    fail(what, err);
  }
  return reply;
}

bool SimGpioLine::read() {
  return call("cannot read", sim::Op::gpio_read).value != 0;
}

void SimGpioLine::write(bool high) {
  call("cannot drive", sim::Op::gpio_write, high ? 1 : 0);
}

bool SimGpioLine::wait_falling_edge(std::chrono::nanoseconds timeout) {
  if (_released) {
    fail("cannot wait for an edge", EBADF);
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(
      std::max(timeout, std::chrono::nanoseconds::zero()));
  const sim::Request request{sim::Op::gpio_wait_edge,
                             0,
                             0,
                             0,
                             static_cast<std::uint32_t>(_line),
                             static_cast<std::uint32_t>(ms.count()),
                             0,
                             _edges_seen.load()};
  bool woken = false;
  const sim::Reply reply = wait_call("cannot wait for an edge", request, ms, nullptr, woken);
  if (reply.value == 0) {
    return false;
  }
  _edges_seen.fetch_add(1);
  return true;
}

void SimGpioLine::drop_wait_connection() {
  if (_wait_fd >= 0) {
    ::close(_wait_fd);  // in a forked child only its own copy
  }
  _wait_fd = -1;
}

LevelWait SimGpioLine::wait_for_level(bool high, std::chrono::nanoseconds timeout,
                                      GpioWaker& waker) {
  if (_released) {
    fail("cannot wait for a level", EBADF);
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::min<std::chrono::nanoseconds>(
      std::max(timeout, timeout.zero()), std::chrono::hours(24)));
  const sim::Request request{sim::Op::gpio_wait_level,
                             0,
                             0,
                             static_cast<std::uint8_t>(high ? 1 : 0),
                             static_cast<std::uint32_t>(_line),
                             static_cast<std::uint32_t>(ms.count()),
                             0,
                             0};
  bool woken = false;
  const sim::Reply reply = wait_call("cannot wait for a level", request, ms, &waker, woken);
  if (woken) {
    return LevelWait::woken;
  }
  return reply.value != 0 ? LevelWait::reached : LevelWait::timed_out;
}

sim::Reply SimGpioLine::wait_call(const char* what, const sim::Request& request,
                                  std::chrono::milliseconds span, GpioWaker* waker, bool& woken) {
  if (_wait_fd >= 0 && _wait_pid != current_pid()) {
    drop_wait_connection();
  }
  if (_wait_fd < 0) {
    if (const int err = sim::connect_socket(_dir, sim::SOCKET_NAME, WAIT_PATIENCE, _wait_fd)) {
      fail(what, err);
    }
    _wait_pid = current_pid();
  }
  const auto failed = [this, what](int err) {
    drop_wait_connection();
    fail(what, err);
  };
  if (const int err = send_request(_wait_fd, request)) {
    failed(err);
  }
  // The simulator answers by the time-out; past it and the patience, it is taken for gone.
  const auto give_up = std::chrono::steady_clock::now() + span + WAIT_PATIENCE;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failed(ETIMEDOUT);
    }
    pollfd fds[2] = {{_wait_fd, POLLIN, 0}, {waker != nullptr ? waker->fd() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, woken || waker == nullptr ? 1 : 2,
                             static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) {
      failed(errno);
    }
    if (ready <= 0) {
      continue;
    }
    if (fds[0].revents != 0) {
      break;
    }
    if (waker != nullptr && !woken && (fds[1].revents & POLLIN) != 0 && waker->take()) {
      // The wait ends early; its reply still comes.
      woken = true;
      const sim::Request cancel{sim::Op::gpio_wait_cancel, 0, 0, 0, 0, 0, 0, 0};
      if (const int err = send_request(_wait_fd, cancel)) {
        failed(err);
      }
    }
  }
  sim::Reply reply{};
  if (const int err = receive_reply(_wait_fd, reply)) {
    failed(err);
  }
  return reply;
}

void SimGpioLine::release() {
  if (_released) {
    return;
  }
  _released = true;
  if (_owner_pid != current_pid()) {
    return;  // a forked child's copy: the line stays with the process that requested it
  }
  sim::Request request{sim::Op::gpio_release, 0, 0, 0, static_cast<std::uint32_t>(_line), 0, 0, 0};
  sim::Reply reply{};
  sim::process_connection().call(_dir, request, {}, reply);
}

}  // namespace dcf::platform
