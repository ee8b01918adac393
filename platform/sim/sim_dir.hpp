#pragma once

#include <optional>
#include <string>

namespace dcf::platform::sim {

// The device simulator's folder from DCF_SIM_DIR, or nothing when the real devices are used.
std::optional<std::string> simulator_dir();

// The simulator's folder when the station runs outside production ("environment" set and not
// "production") and DCF_SIM_DIR names one: the simulated board's devices and /sys tree are there.
std::optional<std::string> simulated_board_dir();

// The simulator's socket inside `dir`.
std::string socket_path(const std::string& dir);

}  // namespace dcf::platform::sim
