#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "log/logger.hpp"

namespace dcf::toolbox {

// When a retried call gives up. Without any limit it never does; with several it stops as soon
// as one of them is reached.
class StopCondition {
 public:
  enum class Kind { kNever, kAfterAttempt, kAfterDelay, kCombined };

  StopCondition() = default;
  static StopCondition after_attempt(int max_attempt_number);
  static StopCondition after_delay(double max_delay_seconds);
  // Stops when either condition holds.
  StopCondition operator|(const StopCondition& other) const;

  Kind kind() const;
  // The first limit of that kind; 0 when there is none.
  int max_attempt_number() const;
  double max_delay() const;

  // `elapsed`: seconds from the start of the call to the end of the attempt.
  bool should_stop(int attempt_number, double elapsed) const;

 private:
  struct Limit {
    bool by_attempts;
    int attempts;
    double seconds;
  };
  std::vector<Limit> _limits;
};

inline StopCondition stop_after_attempt(int max_attempt_number) {
  return StopCondition::after_attempt(max_attempt_number);
}
inline StopCondition stop_after_delay(double max_delay_seconds) {
  return StopCondition::after_delay(max_delay_seconds);
}

// The parts of a policy that one call replaces.
struct RetryOverrides {
  std::optional<StopCondition> stop;
  std::optional<double> wait;
};

struct RetryPolicy {
  StopCondition stop;  // default: never stops
  double wait = 0.0;   // fixed pause between attempts, in seconds; default: none
  // Makes the pause between attempts; the process clock's sleep when empty. A pause that throws
  // (its owner stops) ends the retries with that error.
  std::function<void(double seconds)> pause;

  // This policy with the call's overrides in place; the policy itself is unchanged.
  RetryPolicy with(const RetryOverrides& overrides) const {
    return {overrides.stop.value_or(stop), overrides.wait.value_or(wait), pause};
  }
};

namespace detail {

// The course of one retried call: its log lines, stop test and pauses.
class RetryRun {
 public:
  RetryRun(dcf::log::Logger& logger, std::string_view name, const RetryPolicy& policy);
  void before_attempt();
  // After a failed attempt: either pauses and returns for the next attempt, or writes the final
  // line and throws the attempt's own error again.
  void after_failure(const std::exception_ptr& error);

 private:
  double elapsed() const;

  dcf::log::Logger& _logger;
  std::string_view _name;
  const RetryPolicy& _policy;
  std::chrono::steady_clock::time_point _start_time;
  int _attempt_number = 1;
};

}  // namespace detail

// Runs fn under the policy and returns the value of the first attempt that succeeds. Every
// attempt is announced (for a stop by attempts or by delay), every failure that will be retried
// is a warning, and the end an error line; then the last attempt's error is thrown again,
// unchanged. `name` is the operation's name in those lines. Pauses go through the process clock.
template <class Fn>
std::invoke_result_t<Fn&> retry(dcf::log::Logger& logger, std::string_view name,
                                const RetryPolicy& policy, Fn&& fn) {
  detail::RetryRun run(logger, name, policy);
  for (;;) {
    run.before_attempt();
    try {
      return fn();
    } catch (...) {
      run.after_failure(std::current_exception());
    }
  }
}

}  // namespace dcf::toolbox
