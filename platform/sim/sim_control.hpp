#pragma once

#include <string>
#include <vector>

namespace dcf::platform::sim {

// Sends one control command to the device simulator in `dir` over a connection of its own.
// Returns the answer; throws std::runtime_error with the simulator's reason when it refuses the
// command, and dcf::OSError when it cannot be reached.
std::string control(const std::string& dir, const std::vector<std::string>& args);

}  // namespace dcf::platform::sim
