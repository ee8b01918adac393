#include "task_monitor/task_monitor.hpp"

#include <chrono>
#include <optional>

#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "platform/stop_request.hpp"
#include "toolbox/codec.hpp"
#include "toolbox/errors.hpp"

namespace dcf::task_monitor {
namespace {

// Set once by the start-up sequence before any worker exists; not guarded.
std::optional<std::string>& socket_path() {
  static std::optional<std::string> path;
  return path;
}

// The records' exchanges read the process's stop request: a stalled server does not hold the
// stop, while a server that answers still takes the last records (a removal tells the reader
// outside that the task ended on purpose).
constexpr std::chrono::milliseconds STOP_GRACE{200};

std::string quoted(std::string_view name) {
  std::string out = "'";
  out += name;
  out += "'";
  return out;
}

}  // namespace

void TaskMonitor::configure(std::string_view unix_socket_path) {
  if (unix_socket_path.empty()) {
    throw dcf::ValueError("unix_socket_path must be a non-empty string.");
  }
  socket_path() = std::string(unix_socket_path);
}

// Without a configured path the object gets an empty one, on which every command fails.
TaskMonitor::TaskMonitor()
    : _logger(log::LogHandler::instance().get_logger("TaskMonitor")),
      _ri(socket_path().value_or(std::string())) {}

void TaskMonitor::add_task_value(std::string_view name, const toolbox::Json& timeout) {
  const platform::stop_request::Reader reads_stop(true, STOP_GRACE);
  _logger.debug("Adding task " + quoted(name) + " ...");
  if (_task_exists(name)) {
    _logger.warning("Task " + quoted(name) + " already exists.");
    return;
  }
  const std::string timeout_text = toolbox::convert_type_to_str(timeout);
  redis_utils::Pipeline batch = _ri.pipeline();
  batch.hset(_timeout_cfg_key, name, timeout_text);
  const std::string stamp = toolbox::dump_json(toolbox::Json(platform::clock().monotonic()));
  batch.hset(_keepalive_key, name, stamp);
  batch.execute();
}

void TaskMonitor::remove_task(std::string_view name) {
  const platform::stop_request::Reader reads_stop(true, STOP_GRACE);
  _logger.debug("Removing task " + quoted(name) + " ...");
  if (!_task_exists(name)) {
    _logger.warning("Task " + quoted(name) + " does not exist.");
    return;
  }
  redis_utils::Pipeline batch = _ri.pipeline();
  batch.hdel(_timeout_cfg_key, name).hdel(_keepalive_key, name);
  batch.execute();
}

bool TaskMonitor::_task_exists(std::string_view name) const {
  return _ri.hexists(_timeout_cfg_key, name);
}

void TaskMonitor::keepalive(std::string_view name) noexcept {
  try {
    const platform::stop_request::Reader reads_stop(true, STOP_GRACE);
    try {
      const toolbox::Json stamp(platform::clock().monotonic());
      _ri.hset(_keepalive_key, name, stamp);
      _logger.debug("Keepalive updated for task " + quoted(name) + ": " +
                    toolbox::dump_json(stamp));
    } catch (const std::exception& e) {
      _logger.error("Failed to update keepalive for " + std::string(name) + ": " + e.what());
    }
  } catch (...) {
    // Not even the failure line could be made; the caller's loop goes on all the same.
  }
}

redis_utils::Dict TaskMonitor::get_timeout_cfg() const {
  return _ri.hgetall(_timeout_cfg_key);
}

redis_utils::Dict TaskMonitor::get_keepalives() const {
  return _ri.hgetall(_keepalive_key);
}

}  // namespace dcf::task_monitor
