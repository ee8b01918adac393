#include "bluetooth/dbus/main_loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/fork_gate.hpp"
#include "toolbox/errors.hpp"

namespace dcf::bluetooth::dbus {
namespace {

std::uint64_t now_usec() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

}  // namespace

MainLoop::MainLoop(Connection& connection)
    : _connection(connection), _wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (_wake_fd < 0) {
    throw dcf::OSError(errno,
                       std::string("cannot make the loop's eventfd: ") + std::strerror(errno));
  }
}

MainLoop::~MainLoop() {
  ::close(_wake_fd);
}

void MainLoop::quit() {
  _quit.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(_wake_fd, &one, sizeof one);
}

void MainLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(_tasks_mutex);
    _tasks.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(_wake_fd, &one, sizeof one);
}

void MainLoop::run_tasks() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(_tasks_mutex);
    tasks.swap(_tasks);
  }
  for (auto& task : tasks) {
    try {
      task();
    } catch (...) {
      std::fprintf(stderr, "D-Bus loop task failed: %s\n", dcf::current_error_text().c_str());
      std::fflush(stderr);
    }
  }
}

void MainLoop::run() {
  sd_bus* bus = _connection.raw();
  for (;;) {
    run_tasks();
    if (_quit.exchange(false)) {
      run_tasks();  // those posted before the quit
      return;
    }
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      throw dcf::ConnectionError(std::string("D-Bus connection lost: ") + std::strerror(-r));
    }
    if (r > 0) {
      continue;  // more may be waiting: look again before sleeping
    }
    wait();
  }
}

void MainLoop::wait() {
  sd_bus* bus = _connection.raw();
  const int events = sd_bus_get_events(_connection.raw());
  if (events < 0) {
    throw dcf::ConnectionError(std::string("D-Bus connection lost: ") + std::strerror(-events));
  }
  std::uint64_t until = 0;
  int timeout_ms = -1;
  if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
    const std::uint64_t now = now_usec();
    const std::uint64_t left = until > now ? until - now : 0;
    timeout_ms = static_cast<int>(std::min<std::uint64_t>((left + 999) / 1000, INT_MAX));
  }
  pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {_wake_fd, POLLIN, 0}};
  int polled = 0;
  {
    const platform::ForkQuiet quiet;  // holds nothing while it waits: a fork may happen here
    polled = ::poll(fds, 2, timeout_ms);
  }
  if (polled < 0 && errno != EINTR) {
    throw dcf::OSError(errno,
                       std::string("waiting on the D-Bus connection: ") + std::strerror(errno));
  }
  if (fds[1].revents & POLLIN) {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(_wake_fd, &count, sizeof count);
  }
}

}  // namespace dcf::bluetooth::dbus
