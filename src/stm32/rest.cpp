#include "src/stm32/rest.hpp"

#include <functional>
#include <string>
#include <utility>

#include "toolbox/errors.hpp"

namespace dcf::morlan::stm32 {
namespace {

constexpr int IDLE_STATE = 35;

}  // namespace

void bring_to_rest(PowerStage& stage, log::Logger& logger) {
  stage.forget_set_points();
  const std::pair<const char*, std::function<bool()>> steps[] = {
      {"current set-point to 0", [&stage] { return stage.set_current(0); }},
      {"voltage set-point to 0", [&stage] { return stage.set_voltage(0); }},
      {"state to 35", [&stage] { return stage.set_state(IDLE_STATE); }},
  };
  for (const auto& [what, step] : steps) {
    const std::string failed = std::string("Could not set the power stage's ") + what + ". ";
    try {
      if (!step()) {
        logger.error(failed + "Not acknowledged");
      }
    } catch (...) {
      logger.exception(failed + current_error_text());
    }
  }
}

}  // namespace dcf::morlan::stm32
