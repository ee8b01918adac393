#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace dcf::platform::sim {

// The IoT hub simulator's folder from DCF_SIM_HUB_DIR, or nothing when the real hub is used.
std::optional<std::string> hub_simulator_dir();

// Where a device reaches its hub when the simulator stands in for it.
struct HubEndpoint {
  std::string host;
  int port;
  std::string ca_file;
};

// The device's endpoint from the simulator's "endpoints.json", outside production only: nothing
// when the process environment's "environment" is "production" or unset, or when DCF_SIM_HUB_DIR
// is not set. Once the folder is named, a missing or malformed file or a device without an entry
// is a dcf::RuntimeError: a station pointed at the simulator never falls back to the real hub.
std::optional<HubEndpoint> hub_endpoint(const std::string& device_id);

// Sends one control command to the simulator in `dir` and returns its output; throws
// std::runtime_error with the simulator's reason when it refuses the command, and dcf::OSError
// when it cannot be reached or does not answer within `patience`.
std::string hub_control(const std::string& dir, const std::vector<std::string>& args,
                        std::chrono::seconds patience = std::chrono::seconds(330));

}  // namespace dcf::platform::sim
