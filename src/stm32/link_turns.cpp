#include "src/stm32/link_turns.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/stop_request.hpp"

namespace dcf::morlan::stm32 {
namespace {

int this_thread_id() {
  thread_local const int id = static_cast<int>(::gettid());
  return id;
}

std::uint64_t this_process() {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(::getpid())) << 32;
}

constexpr std::uint64_t COUNT_MASK = 0xffffffffu;

// A routine exchange waits this long between two looks at the waiting commands: a command waits
// at most for the exchange in progress.
constexpr std::chrono::milliseconds WAITING_LOOK{1};
// A thread that reads the stop request looks at it this often while it waits for a lock: on a
// silent stage every exchange ahead of it holds the link a tenth of a second.
constexpr std::chrono::milliseconds STOP_LOOK{5};

bool interrupted() {
  return platform::stop_request::interrupts();
}

// Takes `mutex`, or gives up once the stop request interrupts the calling thread (false).
bool lock_unless_stopped(toolbox::IpcMutex& mutex) {
  if (!platform::stop_request::reads()) {
    mutex.lock();
    return true;
  }
  while (!mutex.try_lock_for(STOP_LOOK)) {
    if (interrupted()) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool LinkTurns::commands_waiting() const {
  const std::uint64_t waiting = _waiting.load(std::memory_order_acquire);
  return (waiting & ~COUNT_MASK) == this_process() && (waiting & COUNT_MASK) != 0;
}

bool LinkTurns::wait_for_commands() const {
  while (commands_waiting()) {
    if (interrupted()) {
      return false;
    }
    std::this_thread::sleep_for(WAITING_LOOK);
  }
  return true;
}

void LinkTurns::command_waits() {
  const std::uint64_t mine = this_process();
  std::uint64_t seen = _waiting.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    const std::uint64_t count = (seen & ~COUNT_MASK) == mine ? (seen & COUNT_MASK) : 0;
    next = mine | (count + 1);
  } while (!_waiting.compare_exchange_weak(seen, next, std::memory_order_acq_rel));
}

void LinkTurns::command_served() {
  // Counted by this process, so the high half is this process's.
  _waiting.fetch_sub(1, std::memory_order_acq_rel);
}

bool LinkTurns::in_own_batch() const {
  return _batch_thread.load(std::memory_order_acquire) == this_thread_id();
}

bool LinkTurns::take(bool command) {
  if (interrupted()) {
    return false;
  }
  if (in_own_batch()) {
    return lock_unless_stopped(_link);
  }
  if (command) {
    command_waits();
    if (!lock_unless_stopped(_precedence)) {
      command_served();
      return false;
    }
    if (!lock_unless_stopped(_link)) {
      _precedence.unlock();
      command_served();
      return false;
    }
    command_served();
    return true;
  }
  for (;;) {
    if (!wait_for_commands() || !lock_unless_stopped(_link)) {
      return false;
    }
    if (!commands_waiting() && _precedence.try_lock()) {
      _precedence.unlock();
      return true;
    }
    // A command waits for the link or sits between two exchanges of its batch: it goes first.
    _link.unlock();
    if (!commands_waiting()) {
      if (!lock_unless_stopped(_precedence)) {
        return false;
      }
      _precedence.unlock();
    }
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
  command_waits();
  _precedence.lock();
  command_served();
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
