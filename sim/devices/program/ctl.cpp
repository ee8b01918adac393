// dcf_device_sim_ctl: one control command to the device simulator.
//
//   dcf_device_sim_ctl [--dir DIR] COMMAND [ARG...]
//
// DIR defaults to $DCF_SIM_DIR. Prints the answer; exits 1 when the simulator refuses the
// command and 2 when it cannot be reached.
#include "platform/sim/sim_control_tool.hpp"

int main(int argc, char** argv) {
  return dcf::platform::sim::control_tool_main(
      argc, argv, {.name = "dcf_device_sim_ctl", .dir_variable = "DCF_SIM_DIR"});
}
