// The toolbox's fork guard: mutexes registered with register_fork_guarded are all held across
// every fork, so that neither process inherits one held by a thread that the child lacks.

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "toolbox/shared_arena.hpp"

namespace dcf::toolbox {
namespace {

struct Guarded {
  void* mutex;
  bool (*try_lock)(void*);
  void (*lock)(void*);
  void (*unlock)(void*);
  void (*adopt)(void*);  // in the child, before the unlock
};

template <typename M>
Guarded guarded(M& m) {
  Guarded g{&m, [](void* p) { return static_cast<M*>(p)->try_lock(); },
            [](void* p) { static_cast<M*>(p)->lock(); },
            [](void* p) { static_cast<M*>(p)->unlock(); }, [](void*) {}};
  if constexpr (std::is_same_v<M, std::recursive_mutex>) {
    // A recursive mutex knows its owner by thread id, and the forking thread has a new one in the
    // child: hand the lock to it, or neither our unlock nor those of its own holds would count.
    g.adopt = [](void* p) {
      static_cast<std::recursive_mutex*>(p)->native_handle()->__data.__owner = ::gettid();
    };
  }
  return g;
}

struct Registry {
  std::mutex mutex;           // guards list; held only briefly, and across the fork
  std::vector<Guarded> list;  // append only
  std::size_t held = 0;       // how many of list the forking thread holds
};

Registry& registry();

// Takes all of them the way std::lock does: block on one, try the others, and on a miss let go
// of everything and block on the one that was busy. No thread waits on us while we wait.
void lock_all(const std::vector<Guarded>& all) {
  const std::size_t n = all.size();
  std::size_t first = 0;
  while (n != 0) {
    all[first].lock(all[first].mutex);
    std::size_t got = 1;
    for (; got < n; ++got) {
      const Guarded& g = all[(first + got) % n];
      if (!g.try_lock(g.mutex)) {
        break;
      }
    }
    if (got == n) {
      return;
    }
    for (std::size_t i = 0; i < got; ++i) {
      const Guarded& g = all[(first + i) % n];
      g.unlock(g.mutex);
    }
    first = (first + got) % n;
    std::this_thread::yield();
  }
}

void unlock_all(const std::vector<Guarded>& all, std::size_t count) {
  for (std::size_t i = count; i-- > 0;) {
    all[i].unlock(all[i].mutex);
  }
}

void prepare() {
  Registry& r = registry();
  for (;;) {
    std::vector<Guarded> snapshot;
    {
      std::lock_guard lock(r.mutex);
      snapshot = r.list;
    }
    lock_all(snapshot);
    // The list must not grow between the snapshot and the fork: a mutex registered meanwhile
    // could be held at the fork. Registration holds r.mutex only briefly, so try and retry.
    if (r.mutex.try_lock()) {
      if (r.list.size() == snapshot.size()) {
        r.held = snapshot.size();
        return;  // r.mutex stays held until after the fork
      }
      r.mutex.unlock();
    }
    unlock_all(snapshot, snapshot.size());
    std::this_thread::yield();
  }
}

void in_parent() {
  Registry& r = registry();
  unlock_all(r.list, r.held);
  r.held = 0;
  r.mutex.unlock();
}

void in_child() {
  Registry& r = registry();
  for (std::size_t i = 0; i < r.held; ++i) {
    r.list[i].adopt(r.list[i].mutex);
  }
  unlock_all(r.list, r.held);
  r.held = 0;
  r.mutex.unlock();
}

Registry& registry() {
  static Registry* r = [] {
    auto* made = new Registry;  // never destroyed: forks may happen until the very end
    ::pthread_atfork(prepare, in_parent, in_child);
    return made;
  }();
  return *r;
}

void add(const Guarded& g) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (std::none_of(r.list.begin(), r.list.end(),
                   [&](const Guarded& x) { return x.mutex == g.mutex; })) {
    r.list.push_back(g);
  }
}

}  // namespace

void register_fork_guarded(std::mutex& m) {
  add(guarded(m));
}

void register_fork_guarded(std::recursive_mutex& m) {
  add(guarded(m));
}

}  // namespace dcf::toolbox
