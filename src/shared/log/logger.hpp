#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace dcf::log {

// Numeric levels of the logging service.
inline constexpr int NOTSET = 0;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;

// One log call, as handed to the handlers of a logger. Views are valid during handle() only.
struct LogRecord {
  std::string_view name;
  int level;
  std::string_view message;  // with the exception description appended by exception()
  std::source_location location;
  double created;  // wall time, seconds since the epoch
  int process;
  // The exception description alone (also part of `message`), for outlets that lay it out apart.
  std::string_view exc_text{};
  // The message without the exception description.
  std::string_view text() const {
    return exc_text.empty() ? message : message.substr(0, message.size() - exc_text.size() - 1);
  }
};

// An outlet of log lines (console, queue, channel, test capture). handle() must not throw.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void handle(const LogRecord& record) noexcept = 0;
  // Releases what the outlet holds; called when a logger's outlets are replaced.
  virtual void close() noexcept {}
};

// The level's name as lines show it: DEBUG, INFO, WARNING, ERROR, CRITICAL, else "Level N".
std::string level_name(int level);

// A named logger. Every call takes one finished text; a call whose level the logger filters out
// costs an atomic load or two. No call ever throws into its caller.
//
// Dotted names form a hierarchy: a logger whose own level is NOTSET filters by its nearest
// ancestor that has one (in the end the root logger, WARNING), and while `propagate` is on its
// records also go to the outlets of its ancestors. Records that reach no outlet at all are
// written to standard error from WARNING up.
class Logger {
 public:
  explicit Logger(std::string name, int level = NOTSET);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return _name; }
  int level() const { return _level.load(std::memory_order_relaxed); }
  void set_level(int level) { _level.store(level, std::memory_order_relaxed); }
  int effective_level() const;
  bool is_enabled_for(int level) const { return level >= effective_level(); }

  bool propagate() const { return _propagate.load(std::memory_order_relaxed); }
  void set_propagate(bool on) { _propagate.store(on, std::memory_order_relaxed); }
  Logger* parent() const { return _parent.load(std::memory_order_acquire); }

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
  // The same with the exception's description given by the caller, for one that must be changed
  // before it is written (secrets masked, for one); `description` as describe_current_exception()
  // gives it.
  void exception_described(std::string_view msg, std::string_view description,
                           std::source_location loc = std::source_location::current()) noexcept;

  // Outlets of this logger, in the order added.
  void add_handler(std::shared_ptr<Handler> handler);
  void remove_handler(const Handler* handler);
  void clear_handlers();
  std::vector<std::shared_ptr<Handler>> handlers() const;
  bool has_handlers() const;

 private:
  friend Logger& get_logger(const std::string& name);
  using HandlerList = std::vector<std::shared_ptr<Handler>>;
  void dispatch(const LogRecord& record) const noexcept;

  std::string _name;
  std::atomic<int> _level;
  std::atomic<bool> _propagate{true};
  std::atomic<Logger*> _parent{nullptr};  // written under the registry lock
  mutable std::mutex _handlers_mutex;     // guards writers of _handlers; readers take a snapshot
  std::shared_ptr<const HandlerList> _handlers = std::make_shared<const HandlerList>();
};

// The process-wide registry of named loggers: the same object for the same name, for the life of
// the process.
Logger& get_logger(const std::string& name);

// The root of the hierarchy (level WARNING, no outlets); it is not an entry of the registry.
Logger& root_logger();

// Walks the registry in name order: each name with its logger, or nullptr for a placeholder (a
// name that is only the ancestor of other loggers). The walk works on a snapshot, so `visit` may
// log and ask for loggers.
void for_each_logger(const std::function<void(const std::string&, Logger*)>& visit);

// Describes the exception in flight as "Type: text", each nested cause on a line of its own.
std::string describe_current_exception();

}  // namespace dcf::log
