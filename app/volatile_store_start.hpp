#pragma once

#include "redis_utils/redis_interface.hpp"

namespace dcf::app {

// Empties the volatile store for a new start of the program, but for what the program's new
// processes need of the last run while the server itself went on: the live records of charges
// left open (each charging process closes and saves its own at its start) and each meter's
// running count (the energy delivered to the last sample, of which the persistent register may
// lack up to its write step: the closing of a cut transaction and the meter's next feeder read
// it).
void empty_volatile_store_for_start(const redis_utils::RedisInterface& store);

}  // namespace dcf::app
