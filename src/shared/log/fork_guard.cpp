#include "log/fork_guard.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <new>
#include <vector>

namespace dcf::log {
namespace {

std::atomic<int> cached_pid{0};

struct Guard {
  std::array<std::mutex*, kForkRanks> outer{};  // set once per rank, before any fork
  std::mutex list_mutex;                        // guards leaves and resets
  std::vector<std::mutex*> leaves;
  std::vector<std::recursive_mutex*> resets;
};

Guard& guard();

void prepare() {
  Guard& g = guard();
  for (std::mutex* m : g.outer) {
    if (m) {
      m->lock();
    }
  }
  g.list_mutex.lock();
  for (std::mutex* m : g.leaves) {
    m->lock();
  }
}

void release_all() {
  Guard& g = guard();
  for (auto it = g.leaves.rbegin(); it != g.leaves.rend(); ++it) {
    (*it)->unlock();
  }
  g.list_mutex.unlock();
  for (auto it = g.outer.rbegin(); it != g.outer.rend(); ++it) {
    if (*it) {
      (*it)->unlock();
    }
  }
}

void in_child() {
  cached_pid.store(static_cast<int>(::getpid()), std::memory_order_relaxed);
  Guard& g = guard();
  for (std::recursive_mutex* m : g.resets) {
    // The parent's thread that held it does not exist here; its memory is all that is left.
    new (m) std::recursive_mutex();
  }
  release_all();
}

Guard& guard() {
  static Guard* g = [] {
    auto* made = new Guard;  // never destroyed: forks may happen until the very end
    ::pthread_atfork(prepare, release_all, in_child);
    return made;
  }();
  return *g;
}

}  // namespace

void fork_guard_outer(std::mutex& m, ForkRank rank) {
  Guard& g = guard();
  std::lock_guard lock(g.list_mutex);
  g.outer[static_cast<int>(rank)] = &m;
}

void fork_guard_leaf(std::mutex& m) {
  Guard& g = guard();
  std::lock_guard lock(g.list_mutex);
  g.leaves.push_back(&m);
}

void fork_guard_reset_in_child(std::recursive_mutex& m) {
  Guard& g = guard();
  std::lock_guard lock(g.list_mutex);
  g.resets.push_back(&m);
}

void fork_guard_forget(const void* m) {
  Guard& g = guard();
  std::lock_guard lock(g.list_mutex);
  std::erase_if(g.leaves, [m](const std::mutex* p) { return p == m; });
  std::erase_if(g.resets, [m](const std::recursive_mutex* p) { return p == m; });
}

int current_pid() {
  int pid = cached_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    guard();  // the child handler keeps the cache right from now on
    pid = static_cast<int>(::getpid());
    cached_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace dcf::log
