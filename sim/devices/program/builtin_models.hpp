#pragma once

#include "sim/devices/model.hpp"

namespace dcf::sim {

// Registers every model that the simulator program can run. A new model adds one line here.
void register_builtin_models(ModelRegistry& registry);

}  // namespace dcf::sim
