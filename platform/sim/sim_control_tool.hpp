#pragma once

#include <chrono>
#include <string>

#include "platform/sim/sim_protocol.hpp"

namespace dcf::platform::sim {

// What tells one simulator's control tool from another's.
struct ControlTool {
  std::string name;          // the tool's name, as its messages begin
  std::string dir_variable;  // the environment variable that names the folder unless --dir does
  std::string socket_name = SOCKET_NAME;
  std::string peer = "device simulator";
  std::chrono::milliseconds patience = std::chrono::seconds(5);
};

// The whole of a control tool: `<name> [--dir DIR] COMMAND [ARG...]` sends one command and
// prints the answer. Returns the exit status: 0, 1 when the simulator refuses the command, 2
// when it cannot be reached or the tool is misused.
int control_tool_main(int argc, char** argv, const ControlTool& tool);

}  // namespace dcf::platform::sim
