#include "toolbox/singleton.hpp"

#include <algorithm>
#include <vector>

namespace dcf::toolbox::singleton_detail {
namespace {

struct Resets {
  std::mutex mutex;  // guards both lists
  std::vector<void (*)()> resets;
  std::vector<const void*> retired;
};

Resets& resets() {
  static Resets* r = [] {
    auto* made = new Resets;  // never destroyed, like the instances
    register_fork_guarded(made->mutex);
    return made;
  }();
  return *r;
}

// Made and registered before main, while the process has one thread.
[[maybe_unused]] const bool kEarly = (resets(), process_lock(), true);

}  // namespace

void register_reset(void (*reset)()) {
  Resets& r = resets();
  std::lock_guard lock(r.mutex);
  if (std::find(r.resets.begin(), r.resets.end(), reset) == r.resets.end()) {
    r.resets.push_back(reset);
  }
}

void reset_all() {
  Resets& r = resets();
  std::vector<void (*)()> all;
  {
    std::lock_guard lock(r.mutex);
    all = r.resets;
  }
  for (auto* reset : all) {
    reset();
  }
}

void retire(const void* instance) {
  Resets& r = resets();
  std::lock_guard lock(r.mutex);
  r.retired.push_back(instance);
}

std::recursive_mutex& process_lock() {
  static std::recursive_mutex* lock = [] {
    auto* made = new std::recursive_mutex;  // never destroyed: requests may come until the end
    register_fork_guarded(*made);
    return made;
  }();
  return *lock;
}

}  // namespace dcf::toolbox::singleton_detail
