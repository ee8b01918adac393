// dcf_fake_bluez_ctl: one control command to the fake BlueZ.
//
//   dcf_fake_bluez_ctl [--dir DIR] COMMAND [ARG...]
//
// DIR defaults to $DCF_FAKE_BLUEZ_DIR. Prints the answer; exits 1 when the fake refuses the
// command and 2 when it cannot be reached.
#include "platform/sim/sim_control_tool.hpp"
#include "sim/bluez/control.hpp"

int main(int argc, char** argv) {
  namespace bluez = dcf::sim::bluez;
  return dcf::platform::sim::control_tool_main(argc, argv,
                                               {.name = "dcf_fake_bluez_ctl",
                                                .dir_variable = "DCF_FAKE_BLUEZ_DIR",
                                                .socket_name = bluez::CONTROL_SOCKET_NAME,
                                                .peer = "fake BlueZ",
                                                .patience = bluez::CONTROL_PATIENCE});
}
