#pragma once

#include <string>

#include "app/supervisor.hpp"
#include "src/stm32/power_stage.hpp"
#include "toolbox/json.hpp"

namespace dcf::app {

// The supervisor's run: configures the shared services in their fixed order, fills and starts
// the child processes and worker threads, installs the stop handlers and waits until every
// thread and child has ended, the log writer last. Errors pass to the caller; at the checks
// between the steps a SIGINT that came before the stop handlers throws KeyboardInterrupt.
void run(Supervisor& supervisor);

// The station's one power-stage link, made by run() once the configuration is read, or after the
// start-up updates when the board could not be reached before them (the emulated stage in the
// "emulator" environment), kept for the charging processes forked later.
morlan::stm32::PowerStage& power_stage();

// The debug line of the constants table, with the web secret key and the master password
// masked.
std::string constants_log_line(toolbox::Json constants);

}  // namespace dcf::app
