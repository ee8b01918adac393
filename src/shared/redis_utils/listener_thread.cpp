#include "redis_utils/listener_thread.hpp"

#include <optional>
#include <thread>

#include "log/logger.hpp"
#include "platform/fork_gate.hpp"
#include "platform/stop_wake.hpp"
#include "platform/thread_name.hpp"
#include "toolbox/errors.hpp"

namespace dcf::redis_utils {

struct ListenerThread::State {
  std::string name;
  Body body;
  std::function<void()> on_stop;
  std::atomic<bool> stop{false};
  std::atomic<bool> alive{false};
  // Made by start(), in the process that runs the thread, before `started` is published.
  std::optional<platform::StopWake> wake;
  std::atomic<bool> started{false};
  std::optional<platform::ForkCountedThread> fork_count;
  std::thread thread;
};

ListenerThread::ListenerThread(std::string name, Body body, std::function<void()> on_stop)
    : _state(std::make_unique<State>()) {
  _state->name = std::move(name);
  _state->body = std::move(body);
  _state->on_stop = std::move(on_stop);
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
  if (_state->started.load()) {
    throw dcf::RuntimeError("threads can only be started once");
  }
  State* s = _state.get();
  s->wake.emplace();
  s->started.store(true);
  s->alive.store(true);
  if (s->stop.load()) {
    s->wake->signal();  // a stop asked for before the start
  }
  s->fork_count.emplace();
  try {
    s->thread = std::thread([s] {
      platform::ForkCountedThread::begin_in_thread();
      platform::name_this_thread(s->name);
      s->wake->enter();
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
    throw;
  }
}

void ListenerThread::stop() {
  _state->stop.store(true);
  if (_state->started.load()) {
    _state->wake->signal();
  }
  if (_state->on_stop) {
    _state->on_stop();
  }
}

void ListenerThread::join() {
  if (_state->thread.joinable() && _state->thread.get_id() != std::this_thread::get_id()) {
    {
      const platform::ForkQuiet quiet;
      _state->thread.join();
    }
    _state->fork_count.reset();
  }
}

bool ListenerThread::is_alive() const {
  return _state->alive.load();
}

int ListenerThread::wake_fd() noexcept {
  return platform::this_thread_stop_fd();
}

}  // namespace dcf::redis_utils
