#include "network/mobile/modem_roots.hpp"

#include <cstdlib>
#include <string_view>

#include "platform/sim/sim_dir.hpp"

namespace dcf::network::mobile {
namespace {

// The environment variable that names the station's environment ("production" when unset).
bool production() {
  const char* environment = std::getenv("environment");
  return environment == nullptr || *environment == '\0' ||
         std::string_view(environment) == "production";
}

}  // namespace

platform::SerialRoots modem_roots() {
  if (!production()) {
    if (const auto dir = platform::sim::simulator_dir()) {
      return {*dir + "/sys", *dir + "/dev"};
    }
  }
  return {};
}

}  // namespace dcf::network::mobile
