#include "timer/connector_timer.hpp"

#include <unistd.h>

#include <charconv>
#include <limits>

#include "log/log_handler.hpp"
#include "toolbox/errors.hpp"

namespace dcf::timer {
namespace {

using namespace std::chrono;

// The id in the digits that begin `rest`; none when it does not begin with a digit or the id
// does not fit.
std::optional<int64_t> leading_id(std::string_view rest) {
  int64_t id = 0;
  const auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  if (err != std::errc() || end == rest.data() || rest.front() == '-') {
    return std::nullopt;
  }
  return id;
}

}  // namespace

ConnectorTimer::ConnectorTimer(int conn_id, const redis_utils::RedisInterface& redis_interface)
    : _logger(log::LogHandler::instance().get_logger("ConnectorTimer-" + std::to_string(conn_id))),
      _conn_id(conn_id),
      _ri(redis_interface),
      _conn_timer_key_prefix("timers:conn." + std::to_string(conn_id)),
      _timer_key_prefix(_conn_timer_key_prefix + ".timer") {}

void ConnectorTimer::clean_cache() {
  _logger.debug("Cleaning connector timer cache");
  std::lock_guard guard(_lock);
  _cache.clear();
  _cache_complete = false;
}

ConnectorTimer::TimerMap ConnectorTimer::get_timers() {
  std::lock_guard guard(_lock);
  if (!_cache_complete) {
    TimerMap read;
    for (const auto& [timer_id, found_key] : _get_key_info()) {
      const std::string& key = _get_timer_key(timer_id);
      try {
        if (std::optional<Timer> timer = _get_timer_from_redis(key)) {
          read.emplace(timer_id, std::move(*timer));
        }
      } catch (const dcf::ValueError& e) {
        _logger.warning("Left out the unreadable timer " + key + ": " + e.what());
      }
    }
    _cache = std::move(read);
    _cache_complete = true;
  }
  return _cache;
}

std::optional<Timer> ConnectorTimer::get_timer(int64_t timer_id) {
  std::lock_guard guard(_lock);
  if (auto it = _cache.find(timer_id); it != _cache.end()) {
    return it->second;
  }
  if (!_get_key_info().contains(timer_id)) {
    return std::nullopt;
  }
  std::optional<Timer> timer = _get_timer_from_redis(_get_timer_key(timer_id));
  if (timer) {
    _cache.emplace(timer_id, *timer);
  }
  return timer;
}

void ConnectorTimer::set_timer(int64_t timer_id, const Timer& timer) {
  if (timer_id < 0) {
    throw dcf::ValueError("timer_id must be a non-negative int");
  }
  _logger.info("Setting timer " + std::to_string(timer_id) + ": " + timer.repr());
  std::string key;
  {
    std::lock_guard guard(_lock);
    _cache.insert_or_assign(timer_id, timer);
    key = _get_timer_key(timer_id);
  }
  Json fields = timer.to_fields();
  _ri.hset(key, fields);
  Json message = Json::object();
  message["pid"] = static_cast<int64_t>(::getpid());
  message["conn_id"] = _conn_id;
  message["timer_id"] = timer_id;
  message["timer"] = std::move(fields);
  _ri.publish(TIMER_CHANGE_CHANNEL, message);
}

bool ConnectorTimer::is_any_timer_programmed() {
  for (const auto& [timer_id, timer] : get_timers()) {
    if (timer.is_programmed()) {
      return true;
    }
  }
  return false;
}

bool ConnectorTimer::is_any_timer_active() {
  const TimerMap timers = get_timers();
  std::optional<LocalTime> now;  // read once, and only when some timer has a day
  for (const auto& [timer_id, timer] : timers) {
    if (!timer.is_programmed()) {
      continue;
    }
    if (!now) {
      now = local_now();
    }
    if (timer.is_active_at(*now)) {
      return true;
    }
  }
  return false;
}

std::optional<LocalTime> ConnectorTimer::get_next_programmed_time() {
  return next_programmed_time_at(local_now());
}

std::optional<LocalTime> ConnectorTimer::next_programmed_time_at(LocalTime now) {
  const local_days today = floor<days>(now);
  const microseconds within_minute = now - floor<minutes>(now);
  const int weekday_from_monday = static_cast<int>(weekday(today).iso_encoding()) - 1;
  std::optional<LocalTime> next;
  for (const auto& [timer_id, timer] : get_timers()) {
    for (int j = 0; j < 7; ++j) {
      const int day_to_check = (weekday_from_monday + j) % 7 + 1;
      if (!timer.has_day(day_to_check)) {
        continue;
      }
      const LocalTime candidate = today + days{j} + hours{timer.hour_start()} +
                                  minutes{timer.minute_start()} + within_minute;
      if (now < candidate && (!next || candidate < *next)) {
        next = candidate;
      }
    }
  }
  if (!next) {
    _logger.info("No next programmed time obtained");
  }
  return next;
}

const std::string& ConnectorTimer::_get_timer_key(int64_t timer_id) {
  auto it = _keys.find(timer_id);
  if (it == _keys.end()) {
    it = _keys.emplace(timer_id, _timer_key_prefix + "." + std::to_string(timer_id)).first;
  }
  return it->second;
}

std::map<int64_t, std::string> ConnectorTimer::_get_key_info() const {
  std::map<int64_t, std::string> found;
  const std::string prefix = _timer_key_prefix + ".";
  for (std::string& key : _ri.keys(prefix + "*")) {
    if (!key.starts_with(prefix)) {
      continue;
    }
    if (std::optional<int64_t> id = leading_id(std::string_view(key).substr(prefix.size()))) {
      found.emplace(*id, std::move(key));
    }
  }
  return found;
}

std::optional<Timer> ConnectorTimer::_get_timer_from_redis(const std::string& key) const {
  const redis_utils::Dict stored = _ri.hgetall(key);
  if (stored.empty()) {
    return std::nullopt;
  }
  Json fields = Json::object();
  for (const auto& [name, value] : stored) {
    if (!name.is_string()) {
      throw dcf::ValueError("a timer has exactly the fields days_of_week, start and end");
    }
    fields[name.get_ref<const std::string&>()] = value;
  }
  return Timer::from_fields(fields);
}

}  // namespace dcf::timer
