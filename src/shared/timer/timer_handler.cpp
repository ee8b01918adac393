#include "timer/timer_handler.hpp"

#include <unistd.h>

#include <cstdlib>

#include "log/log_handler.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/n_conns.hpp"

namespace dcf::timer {

void TimerHandler::configure(std::string persistent_sock) {
  _persistent_sock = std::move(persistent_sock);
}

TimerHandler::TimerHandler()
    : _n_conns(toolbox::NumConnectors::get()),
      _logger(log::LogHandler::instance().get_logger("TimerHandler")),
      _ri(_persistent_sock) {
  _conn_timers.reserve(static_cast<size_t>(std::max(_n_conns, 0)));
  for (int conn_id = 0; conn_id < _n_conns; ++conn_id) {
    _conn_timers.push_back(std::make_unique<ConnectorTimer>(conn_id, _ri));
  }
  _listener = std::make_unique<redis_utils::ListenerThread>(_ri.subscribe_in_thread(
      TIMER_CHANGE_CHANNEL, [this](const Json& msg) { _execute_callbacks(msg); },
      [this] {
        _logger.info("Subscribed again to timer changes; cleaning connector timer cache");
        clean_all_caches();
      }));
  // Registered once per address space: a forked child inherits the registration, and it stops
  // the listener of whichever handler runs one in the exiting process.
  static const bool at_exit_registered = std::atexit(&TimerHandler::stop_listener_at_exit) == 0;
  (void)at_exit_registered;
  _listener->start();
  _listening = this;
  _listening_pid = ::getpid();
}

ConnectorTimer* TimerHandler::get_connector_timer(int conn_id) const {
  if (conn_id < 0 || conn_id >= static_cast<int>(_conn_timers.size())) {
    return nullptr;
  }
  return _conn_timers[static_cast<size_t>(conn_id)].get();
}

void TimerHandler::subscribe_to_timer_change(TimerChangeCallback callback) {
  if (!callback.fn) {
    throw dcf::ValueError(
        "Provided callback: " + (callback.name.empty() ? std::string("None") : callback.name) +
        " is not callable.");
  }
  auto shared = std::make_shared<const TimerChangeCallback>(std::move(callback));
  std::lock_guard guard(_lock);
  _cb.push_back(std::move(shared));
}

void TimerHandler::_execute_callbacks(const Json& msg) {
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("Received callback message: " + toolbox::dump_json(msg));
  }
  auto pid = msg.is_object() ? msg.find("pid") : msg.end();
  if (!msg.is_object() || pid == msg.end() || !pid->is_number_integer()) {
    _logger.warning("Dropped a timer change message without an integer pid: " +
                    toolbox::dump_json(msg));
    return;
  }
  if (pid->get<int64_t>() != static_cast<int64_t>(::getpid())) {
    _logger.debug("Cleaning connector timer cache");
    clean_all_caches();
  }
  auto field = [&msg](const char* name) {
    auto it = msg.find(name);
    return it == msg.end() ? Json(nullptr) : *it;
  };
  const TimerChange change{field("conn_id"), field("timer_id"), field("timer")};
  std::vector<std::shared_ptr<const TimerChangeCallback>> callbacks;
  {
    std::lock_guard guard(_lock);
    callbacks = _cb;
  }
  // Outside the lock, so that a callback may subscribe another; one that fails does not keep
  // the message from the others.
  for (const auto& callback : callbacks) {
    try {
      callback->fn(change);
    } catch (...) {
      _logger.exception("Unexpected exception in timer change callback " + callback->name);
    }
  }
}

void TimerHandler::clean_all_caches() {
  for (const auto& store : _conn_timers) {
    store->clean_cache();
  }
}

void TimerHandler::stop_listener() {
  if (_listener) {
    _listener->stop();
    _listener->join();
  }
}

void TimerHandler::stop_listener_at_exit() {
  if (_listening != nullptr && _listening_pid == ::getpid()) {
    _listening->stop_listener();
  }
}

}  // namespace dcf::timer
