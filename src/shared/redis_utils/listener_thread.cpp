#include "redis_utils/listener_thread.hpp"

#include <optional>
#include <thread>

#include "log/logger.hpp"
#include "platform/fork_gate.hpp"
#include "toolbox/errors.hpp"

namespace dcf::redis_utils {

struct ListenerThread::State {
  std::string name;
  Body body;
  std::atomic<bool> stop{false};
  std::atomic<bool> alive{false};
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
  s->started = true;
  s->alive.store(true);
  s->fork_count.emplace();
  try {
    s->thread = std::thread([s] {
      platform::ForkCountedThread::begin_in_thread();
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

}  // namespace dcf::redis_utils
