#include "toolbox/timeit.hpp"

#include <fmt/format.h>

#include "platform/clock.hpp"

namespace dcf::toolbox {

ScopedTimer::ScopedTimer(std::string_view name, dcf::log::Logger* logger,
                         const TimeitOptions& options)
    : _name(name),
      _logger(logger),
      _options(options),
      _exceptions_at_start(std::uncaught_exceptions()),
      _start(dcf::platform::clock().monotonic()) {}

ScopedTimer::~ScopedTimer() {
  if (std::uncaught_exceptions() > _exceptions_at_start) {
    return;
  }
  try {
    double elapsed = dcf::platform::clock().monotonic() - _start;
    dcf::log::Logger& logger =
        _logger != nullptr ? *_logger : dcf::log::get_logger("toolbox.timeit");
    // Timed scopes are often loop passes: no line is formatted for a level that is off.
    if (!logger.is_enabled_for(_options.log_level)) {
      return;
    }
    logger.log(_options.log_level,
               fmt::format("{} function {} executed in {:.3f} seconds",
                           _options.asynchronous ? "Async" : "Sync", _name, elapsed));
  } catch (...) {
    // A timing line is never worth an error in the timed code (only memory can run out here).
  }
}

}  // namespace dcf::toolbox
