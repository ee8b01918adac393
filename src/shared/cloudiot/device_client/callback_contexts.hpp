#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/fork_guard.hpp"

namespace dcf::cloudiot::device_client {

// The contexts that the MQTT library hands back to the callbacks it calls on its own threads.
// A context is a number the table hands out, never a pointer into our objects: the library may
// call a callback late (after its outcome was taken on the loop, while its client is destroyed)
// or more than once (a connect it retries by itself), and a number the table no longer holds
// makes the callback do nothing. Numbers are never handed out twice.
//
// The callbacks look their entry up and act on it under the table's lock, so once an entry is
// removed no callback still acts on it.
template <typename Entry>
class CallbackContexts {
 public:
  CallbackContexts() { platform::register_fork_guarded(_mutex); }
  CallbackContexts(const CallbackContexts&) = delete;
  CallbackContexts& operator=(const CallbackContexts&) = delete;

  void* add(Entry entry) {
    std::lock_guard lock(_mutex);
    const std::uint64_t key = _next++;
    _entries.emplace(key, std::move(entry));
    return context_of(key);
  }
  void remove(void* context) {
    std::lock_guard lock(_mutex);
    _entries.erase(key_of(context));
  }
  // Calls `act` with the entry of `context` under the lock; false when the table holds none.
  template <typename Act>
  bool use(void* context, Act&& act) const {
    std::lock_guard lock(_mutex);
    const auto found = _entries.find(key_of(context));
    if (found == _entries.end()) {
      return false;
    }
    act(found->second);
    return true;
  }
  // The same for a context that has one outcome: its entry leaves the table with it.
  template <typename Act>
  bool take(void* context, Act&& act) {
    std::lock_guard lock(_mutex);
    const auto found = _entries.find(key_of(context));
    if (found == _entries.end()) {
      return false;
    }
    act(found->second);
    _entries.erase(found);
    return true;
  }
  bool holds(void* context) const {
    std::lock_guard lock(_mutex);
    return _entries.contains(key_of(context));
  }

 private:
  static void* context_of(std::uint64_t key) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(key));
  }
  static std::uint64_t key_of(void* context) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(context));
  }

  mutable std::mutex _mutex;  // guards both members
  std::uint64_t _next = 1;
  std::unordered_map<std::uint64_t, Entry> _entries;
};

}  // namespace dcf::cloudiot::device_client
