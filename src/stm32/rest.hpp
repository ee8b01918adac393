#pragma once

#include <string_view>

#include "log/logger.hpp"
#include "src/stm32/power_stage.hpp"

namespace dcf::morlan::stm32 {

// Tries of each step of a stop or a rest before it is given up as unacknowledged.
inline constexpr int REST_ATTEMPTS = 3;

// The output's set-points to 0: current first, then voltage, each tried up to REST_ATTEMPTS times
// whatever became of the other (once only once the process's stop request is raised, and not at
// all on the thread that the request interrupts: its stop sequence sends them next).
// A failed try is a warning on `logger`, a step given up an error, each line beginning with `why`.
// Never throws; true when both were acknowledged.
bool zero_set_points(PowerStage& stage, log::Logger& logger, std::string_view why) noexcept;

// Brings the power stage to rest: the set-points to 0 as zero_set_points does, then the idle
// state, tried likewise. The zeros are sent whatever this link sent before, since another process
// may have driven the stage since. Never throws; true when every step was acknowledged.
bool bring_to_rest(PowerStage& stage, log::Logger& logger, std::string_view why) noexcept;

}  // namespace dcf::morlan::stm32
