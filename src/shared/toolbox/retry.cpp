#include "toolbox/retry.hpp"

#include <fmt/format.h>

#include "platform/clock.hpp"

namespace dcf::toolbox {

StopCondition StopCondition::after_attempt(int max_attempt_number) {
  StopCondition stop;
  stop._limits.push_back({true, max_attempt_number, 0.0});
  return stop;
}

StopCondition StopCondition::after_delay(double max_delay_seconds) {
  StopCondition stop;
  stop._limits.push_back({false, 0, max_delay_seconds});
  return stop;
}

StopCondition StopCondition::operator|(const StopCondition& other) const {
  StopCondition both = *this;
  both._limits.insert(both._limits.end(), other._limits.begin(), other._limits.end());
  return both;
}

StopCondition::Kind StopCondition::kind() const {
  if (_limits.empty()) {
    return Kind::kNever;
  }
  if (_limits.size() > 1) {
    return Kind::kCombined;
  }
  return _limits.front().by_attempts ? Kind::kAfterAttempt : Kind::kAfterDelay;
}

int StopCondition::max_attempt_number() const {
  for (const Limit& limit : _limits) {
    if (limit.by_attempts) {
      return limit.attempts;
    }
  }
  return 0;
}

double StopCondition::max_delay() const {
  for (const Limit& limit : _limits) {
    if (!limit.by_attempts) {
      return limit.seconds;
    }
  }
  return 0.0;
}

bool StopCondition::should_stop(int attempt_number, double elapsed) const {
  for (const Limit& limit : _limits) {
    if (limit.by_attempts ? attempt_number >= limit.attempts : elapsed >= limit.seconds) {
      return true;
    }
  }
  return false;
}

namespace detail {

namespace {

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

RetryRun::RetryRun(dcf::log::Logger& logger, std::string_view name, const RetryPolicy& policy)
    : _logger(logger),
      _name(name),
      _policy(policy),
      _start_time(dcf::platform::clock().steady_now()) {}

// From the clock's own ticks, so that whole seconds stay whole (no rounding of large stamps).
double RetryRun::elapsed() const {
  return std::chrono::duration<double>(dcf::platform::clock().steady_now() - _start_time).count();
}

void RetryRun::before_attempt() {
  const StopCondition& stop = _policy.stop;
  switch (stop.kind()) {
    case StopCondition::Kind::kAfterAttempt:
      _logger.info(
          fmt::format("{} attempt {}/{}", _name, _attempt_number, stop.max_attempt_number()));
      break;
    case StopCondition::Kind::kAfterDelay:
      _logger.info(
          fmt::format("{} attempt {} - Elapsed time {:.3f}s.", _name, _attempt_number, elapsed()));
      break;
    default:
      break;
  }
}

void RetryRun::after_failure(const std::exception_ptr& error) {
  const StopCondition& stop = _policy.stop;
  const double spent = elapsed();
  bool last = false;
  switch (stop.kind()) {
    case StopCondition::Kind::kAfterAttempt:
      last = _attempt_number == stop.max_attempt_number();
      break;
    case StopCondition::Kind::kAfterDelay:
      last = spent >= stop.max_delay();
      break;
    default:
      break;
  }
  if (!last) {
    _logger.warning(
        fmt::format("{} failed due to exception: {}. Retrying...", _name, error_text(error)));
  }
  if (stop.should_stop(_attempt_number, spent)) {
    _logger.error(fmt::format("{} failed after {} attempts. Elapsed time: {:.3f}s.", _name,
                              _attempt_number, elapsed()));
    std::rethrow_exception(error);
  }
  if (_policy.pause) {
    _policy.pause(_policy.wait);
  } else {
    dcf::platform::clock().sleep(_policy.wait);
  }
  ++_attempt_number;
}

}  // namespace detail

}  // namespace dcf::toolbox
