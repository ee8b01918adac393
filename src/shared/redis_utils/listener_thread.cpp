#include "redis_utils/listener_thread.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>

#include "log/logger.hpp"
#include "platform/fork_gate.hpp"
#include "toolbox/errors.hpp"

namespace dcf::redis_utils {
namespace {

thread_local int own_wake_fd = -1;

}  // namespace

struct ListenerThread::State {
  std::string name;
  Body body;
  std::atomic<bool> stop{false};
  std::atomic<bool> alive{false};
  // Written by stop(): made by start(), in the process that runs the thread, closed by join().
  std::atomic<int> wake_fd{-1};
  bool started = false;
  std::optional<platform::ForkCountedThread> fork_count;
  std::thread thread;
};

ListenerThread::ListenerThread(std::string name, Body body) : _state(std::make_unique<State>()) {
  _state->name = std::move(name);
  _state->body = std::move(body);
}

ListenerThread::ListenerThread(ListenerThread&&) noexcept = default;

ListenerThread& ListenerThread::operator=(ListenerThread&& other) noexcept {
  if (this != &other) {
    if (_state) {
      stop();
      join();
    }
    _state = std::move(other._state);
  }
  return *this;
}

ListenerThread::~ListenerThread() {
  if (_state) {
    stop();
    join();
  }
}

const std::string& ListenerThread::name() const {
  return _state->name;
}

void ListenerThread::start() {
  if (_state->started) {
    throw dcf::RuntimeError("threads can only be started once");
  }
  State* s = _state.get();
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    throw std::system_error(errno, std::generic_category(), "listener wake-up");
  }
  s->wake_fd.store(wake);
  s->started = true;
  s->alive.store(true);
  s->fork_count.emplace();
  try {
    s->thread = std::thread([s, wake] {
      platform::ForkCountedThread::begin_in_thread();
      own_wake_fd = wake;
      try {
        s->body(s->stop);
      } catch (...) {
        log::get_logger("ListenerThread").exception("Exception in thread " + s->name);
      }
      s->alive.store(false);
    });
  } catch (...) {
    s->fork_count.reset();
    s->alive.store(false);
    ::close(s->wake_fd.exchange(-1));
    throw;
  }
}

void ListenerThread::stop() {
  _state->stop.store(true);
  if (const int wake = _state->wake_fd.load(); wake >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
  }
}

void ListenerThread::join() {
  if (_state->thread.joinable() && _state->thread.get_id() != std::this_thread::get_id()) {
    {
      const platform::ForkQuiet quiet;
      _state->thread.join();
    }
    _state->fork_count.reset();
    if (const int wake = _state->wake_fd.exchange(-1); wake >= 0) {
      ::close(wake);
    }
  }
}

bool ListenerThread::is_alive() const {
  return _state->alive.load();
}

int ListenerThread::wake_fd() noexcept {
  return own_wake_fd;
}

}  // namespace dcf::redis_utils
