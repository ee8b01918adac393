#include "app/power_stage_rest.hpp"

#include <functional>
#include <string>
#include <utility>

#include "toolbox/errors.hpp"

namespace dcf::app {
namespace {

constexpr int STAGE_IDLE_STATE = 35;

}  // namespace

void bring_power_stage_to_rest(morlan::stm32::PowerStage& stage, log::Logger& logger,
                               int conn_id) {
  logger.warning("Bringing the power stage to 0 A and idle after the end of the charging process "
                 "of connector " +
                 std::to_string(conn_id));
  // This process's link has not sent the set-points that the stage holds now.
  stage.forget_set_points();
  const std::pair<const char*, std::function<bool()>> steps[] = {
      {"current set-point to 0", [&stage] { return stage.set_current(0); }},
      {"voltage set-point to 0", [&stage] { return stage.set_voltage(0); }},
      {"state to 35", [&stage] { return stage.set_state(STAGE_IDLE_STATE); }},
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

}  // namespace dcf::app
