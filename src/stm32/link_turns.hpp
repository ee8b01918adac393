#pragma once

#include <atomic>
#include <cstdint>

#include "toolbox/shared_arena.hpp"

namespace dcf::morlan::stm32 {

// Turns on the power-stage link for every process and thread that uses it: one exchange at a
// time, and commands (set-points, states) ahead of the reads and LED updates that wait with them,
// so that a command waits at most for the exchange in progress. Both locks live in the shared
// arena and are robust: a process that dies holding one gives it up.
//
// A command holds `precedence` from its wait to its end; a routine exchange that takes the link
// while a command holds it lets go of the link and waits behind the command. A batch (several
// commands of one thread, a voltage then a current set-point) keeps the precedence from the first
// to the last, so no routine exchange comes between them.
//
// The locks are not fair: between a command giving its turn and the next waiting command
// taking the precedence (a wake-up, long on a busy board), a routine exchange of any thread could
// find both locks free and go first. So this process's routine exchanges also keep back while a
// command of this process waits for its turn; other processes' routine exchanges are rare in a
// session (the charging process owns the stage then).
class LinkTurns {
 public:
  LinkTurns(toolbox::IpcMutex& link, toolbox::IpcMutex& precedence)
      : _link(link), _precedence(precedence) {}
  LinkTurns(const LinkTurns&) = delete;
  LinkTurns& operator=(const LinkTurns&) = delete;

  // The turn of one exchange, until give(). A thread that reads the process's stop request
  // gives up its wait as soon as the request interrupts it: false then, and nothing is taken.
  bool take(bool command);
  void give(bool command);
  // This thread's exchanges keep the precedence until the matching end_batch (batches nest).
  void begin_batch();
  void end_batch();

 private:
  bool in_own_batch() const;
  // This process's commands between the start of their wait and their turn.
  bool commands_waiting() const;
  // False when the stop request interrupted the wait.
  bool wait_for_commands() const;
  void command_waits();
  void command_served();

  toolbox::IpcMutex& _link;           // held for one exchange
  toolbox::IpcMutex& _precedence;     // held by a command, or a batch, of one thread
  std::atomic<int> _batch_thread{0};  // the thread (its kernel id) whose batch is open, or 0
  int _batch_depth = 0;               // changed only by that thread
  // The waiting commands' count (low half) and the process that counted them (high half): a
  // process made by a fork, without the parent's waiting threads, starts from none.
  std::atomic<std::uint64_t> _waiting{0};
};

}  // namespace dcf::morlan::stm32
