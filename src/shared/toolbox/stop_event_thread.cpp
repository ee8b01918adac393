#include "toolbox/stop_event_thread.hpp"

#include <utility>

#include "log/log_handler.hpp"
#include "platform/fork_gate.hpp"
#include "platform/thread_name.hpp"
#include "toolbox/errors.hpp"

namespace dcf::toolbox {

StopEventThread::StopEventThread(std::string class_name, std::string thread_name,
                                 Event* shared_stop)
    : _log(dcf::log::LogHandler::instance().get_logger(class_name)),
      _stop_event(shared_stop != nullptr ? *shared_stop : _own_stop),
      _class_name(std::move(class_name)),
      _name(thread_name.empty() ? _class_name : std::move(thread_name)) {}

StopEventThread::~StopEventThread() {
  std::lock_guard lock(_thread_mutex);
  if (_thread.joinable()) {
    _stop_event.set();
    if (_wake) {
      _wake->signal();
    }
    {
      const platform::ForkQuiet quiet;
      _thread.join();
    }
    _fork_count.reset();
  }
}

void StopEventThread::start() {
  std::lock_guard lock(_thread_mutex);
  if (_started) {
    throw dcf::RuntimeError("threads can only be started once");
  }
  if (&_stop_event == &_own_stop && !_wake) {
    _wake = std::make_unique<platform::StopWake>();
    _published_wake.store(_wake.get());
    if (_stop_event.is_set()) {
      _wake->signal();  // a stop asked for before the start
    }
  }
  _alive.store(true, std::memory_order_release);
  _fork_count.emplace();
  try {
    _thread = std::thread(&StopEventThread::bootstrap, this);
  } catch (...) {
    _fork_count.reset();
    _alive.store(false, std::memory_order_release);
    throw;
  }
  _started = true;
}

void StopEventThread::bootstrap() noexcept {
  platform::ForkCountedThread::begin_in_thread();
  platform::name_this_thread(_name);
  if (platform::StopWake* wake = _published_wake.load()) {
    wake->enter();
  }
  _thread_id.store(std::this_thread::get_id(), std::memory_order_release);
  try {
    run();
  } catch (...) {
    // An escaping error ends this thread only, as it would end any thread of the program.
    _log.exception("Exception in thread " + _name + ":");
  }
  _alive.store(false, std::memory_order_release);
  if (_end_notice) {
    _end_notice();
  }
}

void StopEventThread::set_end_notice(std::function<void()> ended) {
  std::lock_guard lock(_thread_mutex);
  if (_started) {
    throw dcf::RuntimeError("the end notice is set before the thread starts");
  }
  _end_notice = std::move(ended);
}

void StopEventThread::stop() {
  _log.critical("Stopping " + _class_name + " gracefully ...");
  _stop_event.set();
  if (platform::StopWake* wake = _published_wake.load()) {
    wake->signal();
  }
}

void StopEventThread::join() {
  if (_thread_id.load(std::memory_order_acquire) == std::this_thread::get_id()) {
    throw dcf::RuntimeError("cannot join current thread");
  }
  std::lock_guard lock(_thread_mutex);
  if (!_started) {
    throw dcf::RuntimeError("cannot join thread before it is started");
  }
  if (_thread.joinable()) {
    {
      const platform::ForkQuiet quiet;
      _thread.join();
    }
    _fork_count.reset();
  }
}

}  // namespace dcf::toolbox
