#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "toolbox/json.hpp"

namespace dcf::task_monitor {

// The registry in which long-running tasks declare a timeout and refresh a keepalive stamp (a
// CLOCK_MONOTONIC reading in seconds), both kept in hashes of the volatile store for a reader
// outside the program. Every component makes its own object; all share the two hashes.
class TaskMonitor {
 public:
  static constexpr std::string_view _timeout_cfg_key = "monitor:cfg:timeout";
  static constexpr std::string_view _keepalive_key = "monitor:task_keepalive";

  // The server of every object made afterwards. ValueError "unix_socket_path must be a non-empty
  // string." for an empty path, which leaves the earlier one in place.
  static void configure(std::string_view unix_socket_path);

  TaskMonitor();

  // Registers the task with its timeout in seconds (kept as given, integer or real) and a first
  // stamp, both in one transaction. A task already registered keeps its entry (with a warning).
  template <class T>
  requires std::is_arithmetic_v<T> &&
      (!std::same_as<T, bool>)void add_task(std::string_view name, T timeout) {
    add_task_value(name, toolbox::Json(timeout));
  }
  // Deletes both fields of a registered task; warns about one that is not registered.
  void remove_task(std::string_view name);
  // Stores a fresh stamp for the task; a failure is logged, never thrown.
  void keepalive(std::string_view name) noexcept;

  redis_utils::Dict get_timeout_cfg() const;
  redis_utils::Dict get_keepalives() const;

 private:
  void add_task_value(std::string_view name, const toolbox::Json& timeout);
  bool _task_exists(std::string_view name) const;

  log::Logger& _logger;
  redis_utils::RedisInterface _ri;
};

}  // namespace dcf::task_monitor
