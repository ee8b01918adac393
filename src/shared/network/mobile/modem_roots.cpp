#include "network/mobile/modem_roots.hpp"

#include "platform/sim/sim_dir.hpp"

namespace dcf::network::mobile {

platform::SerialRoots modem_roots() {
  if (const auto dir = platform::sim::simulated_board_dir()) {
    return {*dir + "/sys", *dir + "/dev"};
  }
  return {};
}

}  // namespace dcf::network::mobile
