#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace dcf::platform::sim {

// Sends one control command to the device simulator in `dir` over a connection of its own.
// Returns the answer; throws std::runtime_error with the simulator's reason when it refuses the
// command, and dcf::OSError when it cannot be reached.
std::string control(const std::string& dir, const std::vector<std::string>& args);

// The same for another simulator that serves control commands on the socket `socket_name` in
// `dir`; `peer` names it in errors, and the answer is awaited for up to `patience`.
std::string control(const std::string& dir, const std::string& socket_name, const std::string& peer,
                    const std::vector<std::string>& args, std::chrono::milliseconds patience);

}  // namespace dcf::platform::sim
