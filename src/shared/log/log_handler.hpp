#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "log/handlers.hpp"
#include "log/level_config.hpp"
#include "log/log_queue.hpp"
#include "log/logger.hpp"

namespace dcf::log {

inline constexpr const char* kProductionFormat =
    "%(asctime)s [%(levelname)s][%(name)s]: %(message)s";
inline constexpr const char* kDevelopmentFormat =
    "%(asctime)s [%(process)d][%(levelname)s][%(name)s][(%(filename)s:%(lineno)d)]: %(message)s";

// The logging service of a process: gives every component its logger, fitted with the station's
// outlets (console outside production, the shared log queue, the live "logs" channel) at its
// configured level. One instance, made in the supervisor and inherited by every forked child.
//
// Start-up order in the supervisor: create_logging_queue(), set_channel_outlet_factory() (from
// the live-log package), set_log_fmt(), instance(), set_log_level_cfg(), then fork the children.
class LogHandler {
 public:
  // Makes the outlet of the "logs" channel; installed by the package that can reach Redis.
  using ChannelOutletFactory = std::function<std::shared_ptr<FormattingHandler>()>;

  static LogHandler& instance();

  // Makes the shared log queue (once; later calls return it). Must run before any fork.
  static LogQueue& create_logging_queue(std::size_t capacity = LogQueue::kDefaultCapacity);
  // The shared log queue; nullptr before create_logging_queue(), and then no logger feeds one.
  static LogQueue* get_logging_queue();
  // `flush` hands what the channel outlets of the calling process still hold to the server, with
  // a bound on the wait.
  static void set_channel_outlet_factory(ChannelOutletFactory factory,
                                         std::function<void()> flush = {});
  // Called by a process just before it ends: lines still on their way to an outlet get out.
  static void flush_outlets();

  // The line template of every formatter made from now on. Refused (std::invalid_argument) when
  // it names an unknown field.
  static void set_log_fmt(const std::string& fmt);
  static std::string log_fmt();
  static LogLevelConfig log_level_cfg();
  // The configured level for one name.
  static int get_logger_level(const std::string& name);

  // The factory's own logger, "LogHandler".
  Logger& logger();
  // The logger of that name: made and given its configured level on the first request, and
  // fitted with the station's outlets whenever it has none.
  Logger& get_logger(const std::string& name);
  // Whether get_logger() made this logger.
  bool is_custom_logger(const Logger& logger);
  // Replaces the level configuration and applies it to every logger of this process (also those
  // made without the factory): new level, propagation off, a fresh set of outlets.
  void set_log_level_cfg(LogLevelConfig cfg);

 private:
  LogHandler();
  void _set_logger_handlers(Logger& logger);

  std::mutex _logger_lock;  // guards _loggers; not re-entrant
  std::unordered_map<std::string, Logger*> _loggers;
};

}  // namespace dcf::log
