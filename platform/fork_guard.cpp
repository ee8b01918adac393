#include "platform/fork_guard.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <new>
#include <system_error>
#include <vector>

namespace dcf::platform {
namespace {

std::atomic<int> cached_pid{0};

struct Taken {
  void* mutex;
  bool recursive;
};

bool try_take(const Taken& t) {
  return t.recursive ? static_cast<std::recursive_mutex*>(t.mutex)->try_lock()
                     : static_cast<std::mutex*>(t.mutex)->try_lock();
}

void take(const Taken& t) {
  if (t.recursive) {
    static_cast<std::recursive_mutex*>(t.mutex)->lock();
  } else {
    static_cast<std::mutex*>(t.mutex)->lock();
  }
}

void release(const Taken& t) {
  if (t.recursive) {
    static_cast<std::recursive_mutex*>(t.mutex)->unlock();
  } else {
    static_cast<std::mutex*>(t.mutex)->unlock();
  }
}

struct Guard {
  // Guards everything below. Its holders never wait for a guarded mutex, so a fork may hold it
  // while it tries them; a fork that has them all keeps it until after the fork.
  std::mutex list_mutex;
  std::vector<Taken> taken;                   // taken before every fork
  std::vector<std::recursive_mutex*> remade;  // made anew in the child
  const void* waited_for = nullptr;           // what a fork blocks on without list_mutex
  std::condition_variable wait_ended;         // for forgetters of waited_for
};

Guard* installed = nullptr;  // set before the fork handlers are installed, never changed

// The fork's side: takes every registered mutex the way std::lock does. It blocks only on one
// mutex at a time while holding no other, so no holder of one can be waiting on us.
void prepare() {
  Guard& g = *installed;
  g.list_mutex.lock();
  std::size_t first = 0;
  bool first_held = false;
  for (;;) {
    const std::size_t n = g.taken.size();
    std::size_t got = first_held ? 1 : 0;
    while (got < n && try_take(g.taken[(first + got) % n])) {
      ++got;
    }
    if (got == n) {
      return;  // list_mutex stays held until after the fork
    }
    for (std::size_t i = 0; i < got; ++i) {
      release(g.taken[(first + i) % n]);
    }
    const Taken busy = g.taken[(first + got) % n];
    g.waited_for = busy.mutex;
    g.list_mutex.unlock();
    take(busy);
    g.list_mutex.lock();
    g.waited_for = nullptr;
    g.wait_ended.notify_all();
    // Registrations may have moved it meanwhile (it cannot have been forgotten); go on from it.
    first = static_cast<std::size_t>(
        std::find_if(g.taken.begin(), g.taken.end(),
                     [&](const Taken& t) { return t.mutex == busy.mutex; }) -
        g.taken.begin());
    first_held = true;
  }
}

void release_all(Guard& g) {
  for (auto it = g.taken.rbegin(); it != g.taken.rend(); ++it) {
    release(*it);
  }
  g.list_mutex.unlock();
}

void in_parent() {
  release_all(*installed);
}

void in_child() {
  cached_pid.store(static_cast<int>(::getpid()), std::memory_order_relaxed);
  Guard& g = *installed;
  // The parent's other threads do not exist here: their holds and waits are only memory now.
  for (std::recursive_mutex* m : g.remade) {
    new (m) std::recursive_mutex();
  }
  new (&g.wait_ended) std::condition_variable();
  // A recursive mutex knows its owner by thread id, and the forking thread has a new one here.
  const pid_t tid = ::gettid();
  for (const Taken& t : g.taken) {
    if (t.recursive) {
      static_cast<std::recursive_mutex*>(t.mutex)->native_handle()->__data.__owner = tid;
    }
  }
  release_all(g);
}

Guard& guard() {
  static Guard* const g = [] {
    auto* made = new Guard;  // never destroyed: forks may happen until the very end
    installed = made;
    if (const int rc = ::pthread_atfork(prepare, in_parent, in_child); rc != 0) {
      installed = nullptr;
      delete made;
      throw std::system_error(rc, std::generic_category(), "pthread_atfork");
    }
    return made;
  }();
  return *g;
}

// Installed before main, while the process has one thread.
[[maybe_unused]] const bool kInstalled = (guard(), true);

bool known(const Guard& g, const void* m) {
  return std::any_of(g.taken.begin(), g.taken.end(),
                     [m](const Taken& t) { return t.mutex == m; }) ||
         std::find(g.remade.begin(), g.remade.end(), m) != g.remade.end();
}

void add_taken(void* m, bool recursive) {
  Guard& g = guard();
  std::lock_guard lock(g.list_mutex);
  if (!known(g, m)) {
    g.taken.push_back({m, recursive});
  }
}

}  // namespace

void register_fork_guarded(std::mutex& m) {
  add_taken(&m, false);
}

void register_fork_guarded(std::recursive_mutex& m) {
  add_taken(&m, true);
}

void register_fork_remade(std::recursive_mutex& m) {
  Guard& g = guard();
  std::lock_guard lock(g.list_mutex);
  if (!known(g, &m)) {
    g.remade.push_back(&m);
  }
}

void forget_fork_guarded(const void* m) {
  Guard& g = guard();
  std::unique_lock lock(g.list_mutex);
  g.wait_ended.wait(lock, [&] { return g.waited_for != m; });
  std::erase_if(g.taken, [m](const Taken& t) { return t.mutex == m; });
  std::erase_if(g.remade, [m](const std::recursive_mutex* r) { return r == m; });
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

}  // namespace dcf::platform
