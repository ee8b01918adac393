#pragma once

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include "log/logger.hpp"

namespace dcf::toolbox {

struct TimeitOptions {
  int log_level = dcf::log::DEBUG;
  // The timed operation is a coroutine: the span includes its suspensions, and the line says so.
  bool asynchronous = false;
};

// Times a scope on the monotonic clock. When the scope ends normally it writes "Sync function
// <name> executed in <s.sss> seconds" ("Async function ..." for coroutines) on the given logger,
// or on "toolbox.timeit" when there is none; when it ends by an exception nothing is written.
// The name is not copied: it must outlive the timer (a literal, as a rule).
class ScopedTimer {
 public:
  ScopedTimer(std::string_view name, dcf::log::Logger* logger, const TimeitOptions& options = {});
  ~ScopedTimer();
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  std::string_view _name;
  dcf::log::Logger* _logger;
  TimeitOptions _options;
  int _exceptions_at_start;
  double _start;
};

// Runs fn, then writes the duration line as ScopedTimer does, and returns fn's value unchanged.
template <class Fn>
std::invoke_result_t<Fn&> timeit(std::string_view name, dcf::log::Logger* logger,
                                 const TimeitOptions& options, Fn&& fn) {
  ScopedTimer timer(name, logger, options);
  return fn();
}

}  // namespace dcf::toolbox
