#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "timer/timer.hpp"

namespace dcf::timer {

// The channel of the persistent server on which every timer write is announced.
inline constexpr std::string_view TIMER_CHANGE_CHANNEL = "timer_change";

// The timers of one connector: one hash per timer in the persistent server under
// "timers:conn.<conn_id>.timer.<timer_id>" with the fields "days_of_week" (JSON array of day
// numbers), "start" and "end" ("%H:%M:%S"), cached in the process. Every write is announced on
// "timer_change" so that the other processes drop their caches. Thread-safe; records go in and
// out as copies.
class ConnectorTimer {
 public:
  using TimerMap = std::map<int64_t, Timer>;
  static constexpr std::string_view _time_format = "%H:%M:%S";

  // Touches neither the server nor the log. `redis_interface` must outlive the store.
  ConnectorTimer(int conn_id, const redis_utils::RedisInterface& redis_interface);
  ConnectorTimer(const ConnectorTimer&) = delete;
  ConnectorTimer& operator=(const ConnectorTimer&) = delete;

  int conn_id() const { return _conn_id; }

  // Forgets every cached timer; the next reads go to the server.
  void clean_cache();
  // Every stored timer of the connector. The first call after construction or clean_cache reads
  // them all from the server; a stored timer that cannot be read is left out with a warning
  // naming its key. Server errors pass to the caller and leave the cache as it was.
  TimerMap get_timers();
  // The timer of that id, from the cache or else from the server (cached then); none when the
  // connector has no such timer. A stored timer that cannot be read raises dcf::ValueError.
  std::optional<Timer> get_timer(int64_t timer_id);
  // Caches, stores and announces the timer. dcf::ValueError "timer_id must be a non-negative
  // int" for a negative id, before anything happens.
  void set_timer(int64_t timer_id, const Timer& timer);

  bool is_any_timer_programmed();
  bool is_any_timer_active();
  // The earliest programmed start later than now within today and the six days after it (start
  // minute with the seconds and fractions of now); none, with an info line, when there is none.
  std::optional<LocalTime> get_next_programmed_time();
  // The same at the local time `now`.
  std::optional<LocalTime> next_programmed_time_at(LocalTime now);

 private:
  // "timers:conn.<conn_id>.timer.<timer_id>", built once per id; called with _lock held.
  const std::string& _get_timer_key(int64_t timer_id);
  // Timer id -> key, for the keys of this connector found on the server: those that begin with
  // the connector's timer prefix, a dot and a digit (connector 1 never takes connector 10's).
  std::map<int64_t, std::string> _get_key_info() const;
  // The timer stored under `key`; none when the hash is absent. dcf::ValueError when the hash
  // does not hold a readable timer.
  std::optional<Timer> _get_timer_from_redis(const std::string& key) const;

  log::Logger& _logger;
  const int _conn_id;
  const redis_utils::RedisInterface& _ri;
  const std::string _conn_timer_key_prefix;
  const std::string _timer_key_prefix;

  std::mutex _lock;  // guards _cache, _cache_complete and _keys
  TimerMap _cache;
  // Whether _cache holds every timer of the connector (get_timer and set_timer add single ones).
  bool _cache_complete = false;
  std::unordered_map<int64_t, std::string> _keys;
};

}  // namespace dcf::timer
