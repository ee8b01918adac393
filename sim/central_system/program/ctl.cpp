// dcf_central_system_ctl: one control command to the scripted central system.
//
//   dcf_central_system_ctl [--dir DIR] COMMAND [ARG...]
//
// DIR defaults to $DCF_CENTRAL_SYSTEM_DIR. Prints the answer; exits 1 when the central system
// refuses the command (a call without an answer in time among them) and 2 when it cannot be
// reached.
#include "platform/sim/sim_control_tool.hpp"
#include "sim/central_system/control.hpp"

int main(int argc, char** argv) {
  namespace cs = dcf::sim::central_system;
  return dcf::platform::sim::control_tool_main(argc, argv,
                                               {.name = "dcf_central_system_ctl",
                                                .dir_variable = "DCF_CENTRAL_SYSTEM_DIR",
                                                .socket_name = cs::kControlSocketName,
                                                .peer = "central system",
                                                .patience = cs::kControlPatience});
}
