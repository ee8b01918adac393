#include "system/reboot.hpp"

#include <signal.h>
#include <unistd.h>

#include "log/log_handler.hpp"
#include "platform/fork_guard.hpp"
#include "toolbox/codec.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"
#include "toolbox/repr.hpp"

namespace dcf::system {

namespace {

using toolbox::Json;

// Files one request: KEYS[1] the hash, ARGV[1] the kind, ARGV[2] the record text, ARGV[3] the
// due time in whole seconds, ARGV[4] "1" when the due time has a fraction of a second. A stored
// request that is earlier stays and its time text is returned; otherwise the record is written
// and nil returned. Texts of the form "%Y-%m-%d %H:%M:%S" order like the times they denote.
constexpr std::string_view FILE_REQUEST_SCRIPT = R"lua(
local stored = redis.call('HGET', KEYS[1], ARGV[1])
if stored and stored ~= '' then
  local ok, record = pcall(cjson.decode, stored)
  if ok and type(record) == 'table' and type(record.reason) == 'string'
      and type(record.scheduled_time) == 'string'
      and string.match(record.scheduled_time, '^%d%d%d%d%-%d%d%-%d%d %d%d:%d%d:%d%d$') then
    local t = record.scheduled_time
    if t < ARGV[3] or (t == ARGV[3] and ARGV[4] == '1') then
      return t
    end
  end
end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
return false
)lua";

// The positional arguments as a tuple: (), (1,), (1, 2).
std::string tuple_text(const Json& args) {
  std::string text = "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) {
      text += ", ";
    }
    toolbox::append_py_repr(text, args[i]);
  }
  return text + (args.size() == 1 ? ",)" : ")");
}

}  // namespace

Json RebootStatus::to_json() const {
  Json record = Json::object();
  record["in_progress"] = in_progress;
  record["reason"] = reason;
  return record;
}

void Reboot::configure(std::string_view unix_socket_path, std::string_view reboot_time,
                       int64_t reboot_variance_seconds) {
  if (unix_socket_path.empty()) {
    throw ValueError("unix_socket_path must be a non-empty string.");
  }
  const auto time_of_day = parse_time_of_day(reboot_time);
  if (!time_of_day) {
    throw ValueError("reboot_time must be in HH:MM:SS format (e.g., '02:30:00'). time data '" +
                     std::string(reboot_time) + "' does not match format '%H:%M:%S'");
  }
  _unix_socket_path = std::string(unix_socket_path);
  _reboot_time = *time_of_day;
  _reboot_variance_seconds = reboot_variance_seconds;
}

void Reboot::add_reboot_check(RebootCheck check) {
  if (!check.check) {
    throw ValueError("check must be a callable");
  }
  std::lock_guard guard(_checks_mutex);
  _reboot_checks.push_back(std::move(check));
}

std::vector<RebootCheck> Reboot::reboot_checks() {
  std::lock_guard guard(_checks_mutex);
  return _reboot_checks;
}

Reboot::Reboot()
    : _logger((_unix_socket_path && _reboot_time)
                  ? log::LogHandler::instance().get_logger("Reboot")
                  : throw RuntimeError(
                        "Must be configured with `Reboot.configure(...)` before instantiation.")),
      _ri(*_unix_socket_path),
      _sys_caller(_logger),
      _random(std::random_device{}()),
      _lock(_ri.lock(std::string(_redis_lock), {.timeout = LOCK_LIFETIME, .blocking = false})) {
  platform::register_fork_guarded(_random_mutex);
  calculate_next_reboot_datetime();
}

void Reboot::schedule_reboot(const RebootRequest& request) {
  LocalTime due = request.scheduled_time.value_or(local_now());
  if (request.delay != 0) {
    due += std::chrono::seconds(request.delay);
  }
  _logger.info("Scheduling reboot. reason: '" + request.reason + "', scheduled_time: '" +
               format_local_default(due) + "'");
  const char* kind = request.skip_reboot_check ? "skip_check" : "no_skip_check";
  const std::string due_text = format_local(due);
  Json record = Json::object();
  record["reason"] = request.reason;
  record["scheduled_time"] = due_text;
  const std::string record_text = toolbox::dump_json(record);
  const bool fraction = due != std::chrono::floor<std::chrono::seconds>(due);
  const Json kept =
      _ri.client().execute_command({"EVAL", FILE_REQUEST_SCRIPT, "1", _next_reboot_key, kind,
                                    record_text, due_text, fraction ? "1" : "0"});
  if (kept.is_string()) {
    _logger.warning("Reboot was already scheduled at " + kept.get<std::string>());
  }
}

bool Reboot::reboot_in_progress() {
  // One read of one key needs no lock; the charging process asks before every charge, and a
  // lock whose acquisition lost its reply in a stalled store stays taken for its lifetime.
  return _ri.exists({_reboot_status_key}) > 0;
}

RebootStatus Reboot::reboot_status() const {
  RebootStatus status;
  const Json value = _ri.get(_reboot_status_key, {.silent = true, .conversion = false});
  if (!value.is_null()) {
    status.in_progress = true;
    status.reason = toolbox::convert_str_to_type(value);
  }
  return status;
}

std::optional<Reboot::Stored> Reboot::read_request(const Json& field, const Json& value) {
  const auto fail = [&](const char* why) -> std::optional<Stored> {
    _logger.error("Reboot request " + toolbox::py_repr(field) + " cannot be read (" + why +
                  "): " + toolbox::py_repr(value));
    return std::nullopt;
  };
  if (!value.is_object()) {
    return fail("not a record");
  }
  const auto reason = value.find("reason");
  const auto scheduled = value.find("scheduled_time");
  if (reason == value.end() || !reason->is_string() || scheduled == value.end() ||
      !scheduled->is_string()) {
    return fail("no reason or scheduled_time");
  }
  const std::string& text = scheduled->get_ref<const std::string&>();
  const auto due = parse_local(text);
  if (!due) {
    return fail("scheduled_time is not %Y-%m-%d %H:%M:%S");
  }
  return Stored{reason->get<std::string>(), text, *due};
}

void Reboot::check_reboot() {
  _logger.info("Checking reboot task");
  if (reboot_in_progress()) {
    _logger.debug("Reboot process is ongoing");
    return;
  }
  // Not waited for: a lock whose acquisition lost its reply in a stalled store stands for its
  // lifetime, and a waiting pass would hold the station's stop as long.
  if (!_lock.acquire()) {
    _logger.info("Another reboot check holds the lock. This pass leaves it to that one");
    return;
  }
  redis_utils::LockGuard guard(_lock, std::adopt_lock);
  for (const auto& [field, value] : _ri.hgetall(_next_reboot_key)) {
    const auto request = read_request(field, value);
    if (!request || local_now() < request->due) {
      continue;
    }
    _logger.warning("System reboot was scheduled at " + request->scheduled_time + ".");
    if (field == "skip_check") {
      _logger.info("Skipping reboot check. System will reboot immediately.");
    } else if (_can_charger_reboot()) {
      _logger.info("System can reboot. System will reboot immediately.");
    } else {
      _logger.warning("Charger can not reboot at the moment. Reboot will be scheduled later.");
      continue;
    }
    reboot(request->reason);
    return;  // one reboot per pass
  }
}

bool Reboot::_can_charger_reboot() {
  _logger.info("Checking if charger can be rebooted ...");
  for (const RebootCheck& entry : reboot_checks()) {
    _logger.debug("Calling check function " + entry.name + " with args: " + tuple_text(entry.args) +
                  ", kwargs: " + toolbox::py_repr(entry.kwargs) + ")");
    if (!entry.check()) {
      return false;
    }
  }
  _logger.info("Charger can be rebooted");
  return true;
}

void Reboot::reboot(std::string_view reason) {
  _ri.set(_reboot_status_key, Json(std::string(reason)));
  _logger.critical("Sending SIGTERM to main process ...");
  ::kill(::getpid(), SIGTERM);
  _sys_caller.call_args({"sudo", "shutdown", "-r", "+1"});
}

void Reboot::calculate_next_reboot_datetime() {
  const LocalTime now = local_now();
  LocalTime next = std::chrono::floor<std::chrono::days>(now) + *_reboot_time;
  if (now > next) {
    next += std::chrono::days(1);
  }
  if (_reboot_variance_seconds < 0) {
    throw ValueError("reboot_variance_seconds must not be negative: " +
                     std::to_string(_reboot_variance_seconds));
  }
  int64_t delay = 0;
  {
    std::lock_guard guard(_random_mutex);
    delay = std::uniform_int_distribution<int64_t>(0, _reboot_variance_seconds)(_random);
  }
  _logger.info("Next scheduled reboot: " + format_local_day_first(next) + " + " +
               std::to_string(delay) + " seconds");
  schedule_reboot({.reason = "time", .scheduled_time = next, .delay = delay});
}

}  // namespace dcf::system
