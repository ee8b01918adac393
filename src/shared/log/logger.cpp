#include "log/logger.hpp"

#include <cxxabi.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace dcf::log {
namespace {

std::mutex& registry_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::map<std::string, std::unique_ptr<Logger>, std::less<>>& registry() {
  static auto* r = new std::map<std::string, std::unique_ptr<Logger>, std::less<>>;
  return *r;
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
  out += e.what();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    describe(inner, out, depth + 1);
  } catch (...) {
    out += "\nCaused by: unknown exception";
  }
}

}  // namespace

int Logger::effective_level() const {
  int lvl = level();
  return lvl == NOTSET ? WARNING : lvl;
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
  std::shared_ptr<const HandlerList> handlers;
  {
    std::lock_guard lock(_handlers_mutex);
    handlers = _handlers;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  LogRecord record{_name,
                   level,
                   msg,
                   loc,
                   static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9,
                   static_cast<int>(::getpid())};
  if (handlers->empty()) {
    if (level >= WARNING) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
    }
    return;
  }
  for (const auto& handler : *handlers) {
    handler->handle(record);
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

void Logger::exception(std::string_view msg, std::source_location loc) noexcept {
  try {
    std::string text(msg);
    text += "\n";
    text += describe_current_exception();
    log(ERROR, text, loc);
  } catch (...) {
  }
}

Logger& get_logger(const std::string& name) {
  std::lock_guard lock(registry_mutex());
  auto& slot = registry()[name];
  if (!slot) {
    slot = std::make_unique<Logger>(name);
  }
  return *slot;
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
