#include "log/logger.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "log/escape.hpp"
#include "log/new_logger_hook.hpp"
#include "platform/clock.hpp"
#include "platform/fork_guard.hpp"

namespace dcf::log {
namespace {

// Entries without a logger are placeholders: ancestors of loggers that have none of their own.
struct Registry {
  Registry() { platform::register_fork_guarded(mutex); }
  std::mutex mutex;  // guards loggers, the parent links and the hook
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  std::function<void(Logger&)> new_logger_hook;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// The record's wall time, or NaN (a line without a time) when the clock cannot be read: a log
// line never ends the process.
double created_now() noexcept {
  try {
    return platform::clock().time();
  } catch (...) {
    return std::numeric_limits<double>::quiet_NaN();
  }
}

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && out ? out : name;
  std::free(out);
  return result;
}

void describe(const std::exception& e, std::string& out, int depth) {
  if (depth > 0) {
    out += "\nCaused by: ";
  }
  out += demangle(typeid(e).name());
  out += ": ";
  // The trace's own lines are the only line breaks in it.
  append_escaped(out, e.what());
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    describe(inner, out, depth + 1);
  } catch (...) {
    out += "\nCaused by: unknown exception";
  }
}

// Built before main, while the process has one thread: no fork finds them half made.
[[maybe_unused]] const bool kEarly = (registry(), root_logger(), true);

bool is_below(std::string_view name, std::string_view ancestor) {
  return name.size() > ancestor.size() && name.starts_with(ancestor) &&
         name[ancestor.size()] == '.';
}

}  // namespace

Logger::Logger(std::string name, int level) : _name(std::move(name)), _level(level) {
  platform::register_fork_guarded(_handlers_mutex);
}

Logger::~Logger() {
  platform::forget_fork_guarded(&_handlers_mutex);
}

int Logger::effective_level() const {
  for (const Logger* l = this; l; l = l->parent()) {
    int lvl = l->level();
    if (lvl != NOTSET) {
      return lvl;
    }
  }
  return NOTSET;
}

std::string level_name(int level) {
  switch (level) {
    case DEBUG:
      return "DEBUG";
    case INFO:
      return "INFO";
    case WARNING:
      return "WARNING";
    case ERROR:
      return "ERROR";
    case CRITICAL:
      return "CRITICAL";
    case NOTSET:
      return "NOTSET";
    default:
      return "Level " + std::to_string(level);
  }
}

void Logger::log(int level, std::string_view msg, std::source_location loc) noexcept {
  if (!is_enabled_for(level)) {
    return;
  }
  LogRecord record{_name, level, msg, loc, created_now(), platform::current_pid()};
  dispatch(record);
}

void Logger::dispatch(const LogRecord& record) const noexcept {
  bool handled = false;
  for (const Logger* l = this; l; l = l->propagate() ? l->parent() : nullptr) {
    std::shared_ptr<const HandlerList> handlers;
    {
      std::lock_guard lock(l->_handlers_mutex);
      handlers = l->_handlers;
    }
    for (const auto& handler : *handlers) {
      handler->handle(record);
      handled = true;
    }
  }
  if (!handled && record.level >= WARNING) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(record.message.size()), record.message.data());
  }
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(_handlers_mutex);
  auto next = std::make_shared<HandlerList>(*_handlers);
  next->push_back(std::move(handler));
  _handlers = std::move(next);
}

void Logger::remove_handler(const Handler* handler) {
  std::lock_guard lock(_handlers_mutex);
  auto next = std::make_shared<HandlerList>();
  for (const auto& h : *_handlers) {
    if (h.get() != handler) {
      next->push_back(h);
    }
  }
  _handlers = std::move(next);
}

void Logger::clear_handlers() {
  std::lock_guard lock(_handlers_mutex);
  _handlers = std::make_shared<const HandlerList>();
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  std::lock_guard lock(_handlers_mutex);
  return *_handlers;
}

bool Logger::has_handlers() const {
  std::lock_guard lock(_handlers_mutex);
  return !_handlers->empty();
}

void Logger::exception(std::string_view msg, std::source_location loc) noexcept {
  try {
    if (!is_enabled_for(ERROR)) {
      return;
    }
    exception_described(msg, describe_current_exception(), loc);
  } catch (...) {
  }
}

void Logger::exception_described(std::string_view msg, std::string_view description,
                                 std::source_location loc) noexcept {
  try {
    if (!is_enabled_for(ERROR)) {
      return;
    }
    std::string text(msg);
    text += "\n";
    text += description;
    LogRecord record{_name, ERROR, text, loc, created_now(), platform::current_pid()};
    record.exc_text = std::string_view(text).substr(msg.size() + 1);
    dispatch(record);
  } catch (...) {
  }
}

Logger& root_logger() {
  static auto* root = new Logger("root", WARNING);
  return *root;
}

Logger& get_logger(const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto [it, inserted] = r.loggers.try_emplace(name);
  if (it->second) {
    return *it->second;
  }
  it->second = std::make_unique<Logger>(name);
  Logger* made = it->second.get();
  // The parent is the nearest ancestor that has a logger; the missing ones become placeholders.
  Logger* parent = &root_logger();
  for (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0;
       dot = name.rfind('.', dot - 1)) {
    auto [anc, fresh] = r.loggers.try_emplace(name.substr(0, dot));
    if (anc->second) {
      parent = anc->second.get();
      break;
    }
    if (dot == 0) {
      break;
    }
  }
  made->_parent.store(parent, std::memory_order_release);
  // Loggers below the new one that hung from a higher ancestor now hang from it.
  for (auto below = r.loggers.upper_bound(name); below != r.loggers.end(); ++below) {
    if (!is_below(below->first, name)) {
      if (!below->first.starts_with(name)) {
        break;
      }
      continue;
    }
    Logger* child = below->second.get();
    if (!child) {
      continue;
    }
    Logger* p = child->parent();
    if (p == &root_logger() || !is_below(p->name(), name)) {
      child->_parent.store(made, std::memory_order_release);
    }
  }
  if (r.new_logger_hook) {
    r.new_logger_hook(*made);
  }
  return *made;
}

void set_new_logger_hook(std::function<void(Logger&)> hook) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.new_logger_hook = std::move(hook);
}

void for_each_logger(const std::function<void(const std::string&, Logger*)>& visit) {
  std::vector<std::pair<std::string, Logger*>> snapshot;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    snapshot.reserve(r.loggers.size());
    for (const auto& [name, logger] : r.loggers) {
      snapshot.emplace_back(name, logger.get());
    }
  }
  for (const auto& [name, logger] : snapshot) {
    visit(name, logger);
  }
}

std::string describe_current_exception() {
  std::string out;
  try {
    auto eptr = std::current_exception();
    if (!eptr) {
      return "NoneType: None";
    }
    std::rethrow_exception(eptr);
  } catch (const std::exception& e) {
    describe(e, out, 0);
  } catch (...) {
    out = "unknown exception";
  }
  return out;
}

}  // namespace dcf::log
