#pragma once

#include "platform/serial/port_list.hpp"

namespace dcf::network::mobile {

// Where the modem's ports and network interface are looked for: the system's /sys and /dev, or,
// outside production while DCF_SIM_DIR names the device simulator's folder, the simulator's sys
// and dev trees in that folder.
platform::SerialRoots modem_roots();

}  // namespace dcf::network::mobile
