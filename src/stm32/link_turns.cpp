#include "src/stm32/link_turns.hpp"

#include <unistd.h>

namespace dcf::morlan::stm32 {
namespace {

int this_thread_id() {
  thread_local const int id = static_cast<int>(::gettid());
  return id;
}

}  // namespace

bool LinkTurns::in_own_batch() const {
  return _batch_thread.load(std::memory_order_acquire) == this_thread_id();
}

void LinkTurns::take(bool command) {
  if (in_own_batch()) {
    _link.lock();
    return;
  }
  if (command) {
    _precedence.lock();
    _link.lock();
    return;
  }
  for (;;) {
    _link.lock();
    if (_precedence.try_lock()) {
      _precedence.unlock();
      return;
    }
    // A command waits for the link or sits between two exchanges of its batch: it goes first.
    _link.unlock();
    _precedence.lock();
    _precedence.unlock();
  }
}

void LinkTurns::give(bool command) {
  _link.unlock();
  if (command && !in_own_batch()) {
    _precedence.unlock();
  }
}

void LinkTurns::begin_batch() {
  if (in_own_batch()) {
    ++_batch_depth;
    return;
  }
  _precedence.lock();
  _batch_depth = 1;
  _batch_thread.store(this_thread_id(), std::memory_order_release);
}

void LinkTurns::end_batch() {
  if (!in_own_batch() || --_batch_depth > 0) {
    return;
  }
  _batch_thread.store(0, std::memory_order_release);
  _precedence.unlock();
}

}  // namespace dcf::morlan::stm32
