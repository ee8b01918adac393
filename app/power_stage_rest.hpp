#pragma once

#include "log/logger.hpp"
#include "src/stm32/power_stage.hpp"

namespace dcf::app {

// Brings the power stage to rest after the charging process of connector `conn_id` has ended
// without its own stop: current and voltage set-points to 0, then the idle state, as that
// process does itself when it stops during a charge. The link addresses no connector, so this
// is the stage that the connector's process drove. Each step is tried whatever became of the one
// before; a failure is logged.
void bring_power_stage_to_rest(morlan::stm32::PowerStage& stage, log::Logger& logger,
                               int conn_id);

}  // namespace dcf::app
