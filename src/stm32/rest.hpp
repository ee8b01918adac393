#pragma once

#include "log/logger.hpp"
#include "src/stm32/power_stage.hpp"

namespace dcf::morlan::stm32 {

// Brings the power stage to rest: current and voltage set-points to 0, then the idle state. The
// zeros are sent whatever this process sent before, since another process may have driven the
// stage since. Each step is tried whatever became of the one before; a failure is logged on
// `logger`.
void bring_to_rest(PowerStage& stage, log::Logger& logger);

}  // namespace dcf::morlan::stm32
