#include "src/stm32/rest.hpp"

#include <fmt/format.h>

#include <functional>
#include <string>

#include "platform/stop_request.hpp"
#include "toolbox/errors.hpp"

namespace dcf::morlan::stm32 {
namespace {

constexpr int IDLE_STATE = 35;

// One step, tried up to REST_ATTEMPTS times; `what` and `value` name it in the lines.
bool try_step(log::Logger& logger, std::string_view why, const char* what, int value,
              const std::function<bool()>& step) noexcept {
  std::string failure;
  for (int attempt = 1; attempt <= REST_ATTEMPTS; ++attempt) {
    // Once the process's stop is raised, no thread waits out the tries of a silent stage (the
    // stop sequence may wait for the link meanwhile): the stop sends the zeros again at once,
    // within a patience of its own. The thread that runs the stop goes to it without a try.
    if (platform::stop_request::raised()) {
      if (attempt == 1 && platform::stop_request::interrupts()) {
        return false;
      }
      if (attempt > 1) {
        break;
      }
    }
    try {
      if (step()) {
        return true;
      }
      failure = "Not acknowledged";
    } catch (...) {
      failure = current_error_text();
    }
    try {
      logger.warning(fmt::format("{}: {} {} failed (attempt {}/{}). {}", why, what, value, attempt,
                                 REST_ATTEMPTS, failure));
    } catch (...) {  // a failed log line never stops the zeros
    }
  }
  try {
    logger.error(fmt::format("{}: the power stage's {} stays unacknowledged", why, what));
  } catch (...) {
  }
  return false;
}

}  // namespace

bool zero_set_points(PowerStage& stage, log::Logger& logger, std::string_view why) noexcept {
  const bool current =
      try_step(logger, why, "current set-point", 0, [&stage] { return stage.set_current(0.0); });
  const bool voltage =
      try_step(logger, why, "voltage set-point", 0, [&stage] { return stage.set_voltage(0.0); });
  return current && voltage;
}

bool bring_to_rest(PowerStage& stage, log::Logger& logger, std::string_view why) noexcept {
  try {
    stage.forget_set_points();
  } catch (...) {  // the zeros below are sent all the same
  }
  const bool zero = zero_set_points(stage, logger, why);
  const bool idle =
      try_step(logger, why, "state", IDLE_STATE, [&stage] { return stage.set_state(IDLE_STATE); });
  return zero && idle;
}

}  // namespace dcf::morlan::stm32
