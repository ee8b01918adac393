#include "platform/sim/sim_dir.hpp"

#include <cstdlib>
#include <string_view>

#include "platform/sim/sim_protocol.hpp"

namespace dcf::platform::sim {

std::optional<std::string> simulator_dir() {
  const char* dir = std::getenv("DCF_SIM_DIR");
  if (dir == nullptr || *dir == '\0') {
    return std::nullopt;
  }
  return std::string(dir);
}

std::optional<std::string> simulated_board_dir() {
  const char* environment = std::getenv("environment");
  if (environment == nullptr || *environment == '\0' ||
      std::string_view(environment) == "production") {
    return std::nullopt;
  }
  return simulator_dir();
}

std::string socket_path(const std::string& dir) {
  return dir + "/" + SOCKET_NAME;
}

}  // namespace dcf::platform::sim
