#pragma once

#include <atomic>
#include <source_location>
#include <string>
#include <string_view>

namespace dcf::log {

// Numeric levels of the logging service.
inline constexpr int NOTSET = 0;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;

// A named logger. Every call takes one finished text; a call whose level the logger filters out
// costs one atomic load. No call ever throws into its caller.
class Logger {
 public:
  explicit Logger(std::string name, int level = NOTSET) : _name(std::move(name)), _level(level) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return _name; }
  int level() const { return _level.load(std::memory_order_relaxed); }
  void set_level(int level) { _level.store(level, std::memory_order_relaxed); }
  bool is_enabled_for(int level) const { return level >= effective_level(); }

  void log(int level, std::string_view msg,
           std::source_location loc = std::source_location::current()) noexcept;
  void debug(std::string_view msg,
             std::source_location loc = std::source_location::current()) noexcept {
    log(DEBUG, msg, loc);
  }
  void info(std::string_view msg,
            std::source_location loc = std::source_location::current()) noexcept {
    log(INFO, msg, loc);
  }
  void warning(std::string_view msg,
               std::source_location loc = std::source_location::current()) noexcept {
    log(WARNING, msg, loc);
  }
  void error(std::string_view msg,
             std::source_location loc = std::source_location::current()) noexcept {
    log(ERROR, msg, loc);
  }
  void critical(std::string_view msg,
                std::source_location loc = std::source_location::current()) noexcept {
    log(CRITICAL, msg, loc);
  }
  // Error level, followed by the exception in flight (its type, text and nested causes):
  // the "logged with its traceback" of the system. Call it from inside a catch block.
  void exception(std::string_view msg,
                 std::source_location loc = std::source_location::current()) noexcept;

 private:
  int effective_level() const;

  std::string _name;
  std::atomic<int> _level;
};

// The process-wide registry of named loggers: the same object for the same name, for the life of
// the process.
Logger& get_logger(const std::string& name);

// Describes the exception in flight as "Type: text", each nested cause on a line of its own.
std::string describe_current_exception();

}  // namespace dcf::log
