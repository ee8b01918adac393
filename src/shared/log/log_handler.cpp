/*
 * Keeps one process-wide set of logging settings and fits loggers with a level and up to three
 * outlets from it. The static setters fill the settings; get_logger() makes and remembers loggers,
 * and set_log_level_cfg() refits the registered ones and hooks those made later. The instance's
 * lock covers its map and the state's mutex the settings; where both are held, the instance's is
 * taken first. A template, queue or channel factory set later reaches a logger only when it is
 * next fitted.
 */
#include "log/log_handler.hpp"

#include <cstdlib>
#include <string_view>

#include "log/new_logger_hook.hpp"
#include "platform/fork_guard.hpp"

namespace dcf::log {
namespace {

struct ClassState {
  ClassState() { platform::register_fork_guarded(mutex); }
  std::mutex mutex;  // guards every member below
  std::string log_fmt = kProductionFormat;
  LogLevelConfig level_cfg;
  LogHandler::ChannelOutletFactory channel_factory;
  std::function<void()> channel_flush;
  LogQueue* queue = nullptr;  // never freed: every process writes into it until it ends
};

ClassState& state() {
  static auto* s = new ClassState;
  return *s;
}

// Built before main, while the process has one thread: no fork finds it half made.
[[maybe_unused]] const ClassState& kEarlyState = state();

// An unset variable counts as production; any value but that exact word, "Production" included,
// turns the console outlet on.
bool in_production() {
  const char* env = std::getenv("environment");
  return env == nullptr || std::string_view(env) == "production";
}

}  // namespace

LogHandler& LogHandler::instance() {
  // Never deleted: the hook that set_log_level_cfg() installs keeps a pointer to it.
  static auto* handler = new LogHandler();
  return *handler;
}

LogHandler::LogHandler() {
  platform::register_fork_guarded(_logger_lock);
  // Called on this object and not through instance(), whose static is still being initialised
  // here.
  logger().debug("Log handler initialized. log_fmt: " + log_fmt() +
                 ", log_level_cfg: " + log_level_cfg().to_text());
}

LogQueue& LogHandler::create_logging_queue(std::size_t capacity) {
  ClassState& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.queue) {
    s.queue = new LogQueue(capacity);
  }
  return *s.queue;
}

LogQueue* LogHandler::get_logging_queue() {
  ClassState& s = state();
  std::lock_guard lock(s.mutex);
  return s.queue;
}

void LogHandler::set_channel_outlet_factory(ChannelOutletFactory factory,
                                            std::function<void()> flush) {
  ClassState& s = state();
  std::lock_guard lock(s.mutex);
  s.channel_factory = std::move(factory);
  s.channel_flush = std::move(flush);
}

void LogHandler::flush_outlets() {
  std::function<void()> flush;
  {
    ClassState& s = state();
    std::lock_guard lock(s.mutex);
    // Copied so that it runs without the mutex, which a flush that asks for a logger would need
    // again.
    flush = s.channel_flush;
  }
  if (flush) {
    flush();
  }
}

void LogHandler::set_log_fmt(const std::string& fmt) {
  LineTemplate check(fmt);  // refuses a bad template before it replaces the good one
  ClassState& s = state();
  std::lock_guard lock(s.mutex);
  s.log_fmt = fmt;
}

std::string LogHandler::log_fmt() {
  ClassState& s = state();
  std::lock_guard lock(s.mutex);
  return s.log_fmt;
}

LogLevelConfig LogHandler::log_level_cfg() {
  ClassState& s = state();
  std::lock_guard lock(s.mutex);
  return s.level_cfg;
}

int LogHandler::get_logger_level(const std::string& name) {
  ClassState& s = state();
  std::lock_guard lock(s.mutex);
  return s.level_cfg.level_for(name);
}

Logger& LogHandler::logger() {
  return get_logger("LogHandler");
}

Logger& LogHandler::get_logger(const std::string& name) {
  // Held through making and fitting, so two threads cannot both fit one logger. Nothing called
  // below may come back to get_logger() or logger().
  std::lock_guard lock(_logger_lock);
  auto it = _loggers.find(name);
  if (it == _loggers.end()) {
    Logger& made = dcf::log::get_logger(name);
    // Must precede the fitting, which copies the logger's level into each outlet.
    made.set_level(get_logger_level(name));
    it = _loggers.emplace(name, &made).first;
  }
  Logger& logger = *it->second;
  // A logger asked for in production before the queue or the channel factory exists gets no
  // outlet; the next request after one is set fits it.
  if (!logger.has_handlers()) {
    _set_logger_handlers(logger);
  }
  return logger;
}

bool LogHandler::is_custom_logger(const Logger& logger) {
  std::lock_guard lock(_logger_lock);
  return _loggers.contains(logger.name());
}

void LogHandler::set_log_level_cfg(LogLevelConfig cfg) {
  // Written while the old levels still hold, and before cfg is moved from.
  logger().info("set_log_level_cfg: " + cfg.to_text());
  {
    ClassState& s = state();
    std::lock_guard lock(s.mutex);
    // The lock ends with this block, since the walk below takes the same mutex for each logger.
    s.level_cfg = std::move(cfg);
  }
  // From now on a logger that anyone makes, also straight from the registry, gets the level and
  // the outlets of the walk below: none is left at the root's level without an outlet. Set
  // before the walk, so that none made meanwhile is missed.
  set_new_logger_hook([this](Logger& made) {
    made.set_level(get_logger_level(made.name()));
    _set_logger_handlers(made);
  });
  for_each_logger([this](const std::string& name, Logger* logger) {
    if (logger) {
      logger->set_level(get_logger_level(name));
      _set_logger_handlers(*logger);
    }
  });
}

// Replaces the outlets; the caller must have set the logger's level first.
void LogHandler::_set_logger_handlers(Logger& logger) {
  logger.set_propagate(false);
  for (const auto& old : logger.handlers()) {
    logger.remove_handler(old.get());
    old->close();
  }
  std::string fmt;
  LogQueue* queue = nullptr;
  ChannelOutletFactory channel_factory;
  {
    ClassState& s = state();
    std::lock_guard lock(s.mutex);
    fmt = s.log_fmt;
    queue = s.queue;
    // Copied out so that the factory is called without the mutex held.
    channel_factory = s.channel_factory;
  }
  const int level = logger.level();
  auto fit = [&](std::shared_ptr<FormattingHandler> handler, bool color) {
    handler->set_level(level);
    handler->set_formatter(std::make_unique<CustomFormatter>(fmt, color));
    logger.add_handler(std::move(handler));
  };
  if (!in_production()) {
    // Only the console gets colour; the queue and the channel carry plain text.
    fit(std::make_shared<StreamHandler>(stdout), true);
  }
  if (queue) {
    fit(std::make_shared<QueueHandler>(*queue), false);
  }
  if (channel_factory) {
    fit(channel_factory(), false);
  }
}

}  // namespace dcf::log
