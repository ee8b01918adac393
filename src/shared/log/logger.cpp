#include "log/logger.hpp"

#include <cxxabi.h>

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

void Logger::log(int level, std::string_view msg, std::source_location) noexcept {
  if (!is_enabled_for(level)) {
    return;
  }
  std::fprintf(stderr, "[%d][%s]: %.*s\n", level, _name.c_str(), static_cast<int>(msg.size()),
               msg.data());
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
