#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "redis_utils/listener_thread.hpp"
#include "redis_utils/redis_interface.hpp"
#include "redis_utils/unix_socket_path.hpp"
#include "timer/connector_timer.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::timer {

// One change message of "timer_change" as its callbacks get it: the fields exactly as decoded,
// null when the message lacks one.
struct TimerChange {
  Json conn_id;
  Json timer_id;
  Json timer;  // "days_of_week", "start", "end"
};

// A callback with the name that log lines and errors show.
struct TimerChangeCallback {
  std::string name;
  std::function<void(const TimerChange& change)> fn;
};

// The connector timers of one process: one store per connector over one client of the
// persistent server, and a listener on "timer_change". A change written by another process
// empties every store's cache; every change, the own process's included, runs the subscribed
// callbacks on the listener's thread. After the listener has subscribed again to a restarted
// server it empties every cache too, since changes published meanwhile were missed.
//
// One handler per process (a forked child builds its own at its first instance()). The listener
// runs from construction until stop_listener(), at the latest until the process exits normally.
class TimerHandler : public toolbox::ProcessSingleton<TimerHandler> {
 public:
  // The server of handlers made from now on; the station's persistent socket unless a test says
  // otherwise.
  static void configure(std::string persistent_sock);

  // The store of a connector; nullptr for an id without one (negative, or the count and above).
  ConnectorTimer* get_connector_timer(int conn_id) const;
  // Adds a callback for every later change message; the same callback may stand twice. May be
  // called from inside a callback. dcf::ValueError "Provided callback: <name> is not callable."
  // for one without function; nothing is added then.
  void subscribe_to_timer_change(TimerChangeCallback callback);
  // Handles one decoded change message as the listener does.
  void _execute_callbacks(const Json& msg);

  int n_conns() const { return _n_conns; }
  // Stops the listener and waits for it.
  void stop_listener();

 private:
  friend class toolbox::ProcessSingleton<TimerHandler>;
  TimerHandler();

  void clean_all_caches();
  static void stop_listener_at_exit();

  inline static std::string _persistent_sock =
      std::string(redis_utils::UnixSocketPath::persistent_sock);

  const int _n_conns;
  log::Logger& _logger;
  redis_utils::RedisInterface _ri;
  std::vector<std::unique_ptr<ConnectorTimer>> _conn_timers;  // index = connector id; fixed
  std::mutex _lock;                                           // guards _cb
  std::vector<std::shared_ptr<const TimerChangeCallback>> _cb;
  std::unique_ptr<redis_utils::ListenerThread> _listener;

  // The handler whose listener runs in this process (set by its constructor).
  inline static TimerHandler* _listening = nullptr;
  inline static pid_t _listening_pid = 0;
};

}  // namespace dcf::timer
