#pragma once

#include "toolbox/shared_arena.hpp"

namespace dcf::toolbox {

// One lock per SPI bus, shared by every process forked after initialize(): the supervisor calls
// it once at start, before it forks.
class SpiLockManager {
 public:
  SpiLockManager() = delete;

  // One new lock for each bus id from 0 to n_bus - 1 (none when n_bus <= 0), replacing all
  // earlier ones; locks handed out before stay valid but no longer exclude the new ones.
  static void initialize(int n_bus = 2);
  // The bus's lock; dcf::RuntimeError "No lock for bus_id <id>" when there is none.
  static IpcMutex& get_lock(int bus_id);
};

}  // namespace dcf::toolbox
