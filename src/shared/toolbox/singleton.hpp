#pragma once

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "toolbox/shared_arena.hpp"

namespace dcf::toolbox {
namespace singleton_detail {

// The reset functions of all Singleton classes, and the instances a reset let go of (kept, never
// deleted: their holders go on using them).
void register_reset(void (*reset)());
void reset_all();
void retire(const void* instance);
// The one lock of all ProcessSingleton requests of the process.
std::recursive_mutex& process_lock();

}  // namespace singleton_detail

// One instance per class, built on the first request with that request's arguments; later
// requests ignore their arguments. A child made by fork inherits the instance as it stood at the
// fork. A constructor that throws leaves no instance, and the next request tries again.
//
//   class Service : public Singleton<Service> {
//     friend class Singleton<Service>;  // when the constructor is not public
//     ...
//   };
//   Service::instance(args...);
//
// A subclass of such a class that derives from Singleton<Subclass> as well is a class of its own
// with its own instance (name it: `using Singleton<Subclass>::instance;`).
template <typename T>
class Singleton {
 public:
  template <typename... Args>
  static T& instance(Args&&... args) {
    if (T* made = _instance.load(std::memory_order_acquire)) {
      return *made;
    }
    return build(std::forward<Args>(args)...);
  }

  // Forgets the instances of every Singleton class; the objects themselves stay valid.
  static void reset_instances() { singleton_detail::reset_all(); }

 protected:
  Singleton() = default;
  ~Singleton() = default;

 private:
  template <typename... Args>
  static T& build(Args&&... args) {
    std::recursive_mutex& lock = class_lock();
    std::lock_guard guard(lock);
    if (T* made = _instance.load(std::memory_order_acquire)) {
      return *made;  // another thread built it while we waited
    }
    T* made = new T(std::forward<Args>(args)...);
    _instance.store(made, std::memory_order_release);
    return *made;
  }

  static std::recursive_mutex& class_lock() {
    // Constant-initialised, so no thread builds it (a fork never finds it half made), and never
    // destroyed: requests may come until the very end.
    if (!_registered.load(std::memory_order_acquire)) {
      register_fork_guarded(_class_lock.lock);
      singleton_detail::register_reset(&forget);
      _registered.store(true, std::memory_order_release);
    }
    return _class_lock.lock;
  }

  union NeverDestroyed {
    constexpr NeverDestroyed() : lock() {}
    ~NeverDestroyed() {}
    std::recursive_mutex lock;
  };
  constinit inline static NeverDestroyed _class_lock;
  constinit inline static std::atomic<bool> _registered{false};

  static void forget() {
    if (T* old = _instance.exchange(nullptr, std::memory_order_acq_rel)) {
      singleton_detail::retire(old);
    }
  }

  inline static std::atomic<T*> _instance{nullptr};
};

// One instance per class and process: a request in a child made by fork never returns the
// parent's instance but builds the child's own. Every request of every such class takes one
// shared re-entrant lock, so a constructor may request other ProcessSingleton classes.
template <typename T>
class ProcessSingleton {
 public:
  template <typename... Args>
  static T& instance(Args&&... args) {
    const pid_t pid = ::getpid();
    std::lock_guard guard(singleton_detail::process_lock());
    if (_instance == nullptr || _pid != pid) {
      T* made = new T(std::forward<Args>(args)...);
      if (_instance != nullptr) {
        singleton_detail::retire(_instance);  // the parent's: left alone, never used here
      }
      _instance = made;
      _pid = pid;
    }
    return *_instance;
  }

 protected:
  ProcessSingleton() = default;
  ~ProcessSingleton() = default;

 private:
  inline static T* _instance = nullptr;  // guarded by process_lock()
  inline static pid_t _pid = 0;          // guarded by process_lock()
};

}  // namespace dcf::toolbox
