#include "toolbox/spi_lock_manager.hpp"

#include <string>
#include <vector>

#include "toolbox/errors.hpp"

namespace dcf::toolbox {
namespace {

// Written only by initialize(), before any other thread or process uses the locks.
std::vector<IpcMutex*>& locks() {
  static auto* made = new std::vector<IpcMutex*>;
  return *made;
}

// Built before main, while the process has one thread: no fork finds it half made.
[[maybe_unused]] const std::vector<IpcMutex*>& kEarlyLocks = locks();

}  // namespace

void SpiLockManager::initialize(int n_bus) {
  std::vector<IpcMutex*> fresh;
  auto& arena = SharedArena::instance();
  for (int bus = 0; bus < n_bus; ++bus) {
    fresh.push_back(&arena.new_mutex());
  }
  locks() = std::move(fresh);
}

IpcMutex& SpiLockManager::get_lock(int bus_id) {
  const auto& all = locks();
  if (bus_id < 0 || static_cast<std::size_t>(bus_id) >= all.size()) {
    throw dcf::RuntimeError("No lock for bus_id " + std::to_string(bus_id));
  }
  return *all[static_cast<std::size_t>(bus_id)];
}

}  // namespace dcf::toolbox
