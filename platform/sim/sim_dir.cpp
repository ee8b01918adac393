#include "platform/sim/sim_dir.hpp"

#include <cstdlib>

#include "platform/sim/sim_protocol.hpp"

namespace dcf::platform::sim {

std::optional<std::string> simulator_dir() {
  const char* dir = std::getenv("DCF_SIM_DIR");
  if (dir == nullptr || *dir == '\0') {
    return std::nullopt;
  }
  return std::string(dir);
}

std::string socket_path(const std::string& dir) {
  return dir + "/" + SOCKET_NAME;
}

}  // namespace dcf::platform::sim
