#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>

namespace dcf::log {

// A child process forked without exec that runs run(); the child flushes its streams and ends
// with _exit (status 0 after a normal return, 1 after an uncaught error, which is written to
// standard error).
class ChildProcess {
 public:
  explicit ChildProcess(std::string name) : _name(std::move(name)) {}
  virtual ~ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Forks (once the other threads of the process are parked, platform/fork_gate.hpp); fails with
  // std::system_error. Returns at once in the parent. The child starts with SIGINT, SIGTERM and
  // SIGUSR1 blocked, so that a stop sent right after the fork waits until the child has its own
  // handlers: run() unblocks them once it has (SignalRecorder::install does so for the signals it
  // takes over; other children call unblock_stop_signals()). No child outlives the thread that
  // started it: when that ends (with its process, as a rule), the child receives
  // parent_death_signal(), also when the parent was already gone before the child could ask.
  void start();
  pid_t pid() const { return _pid; }
  const std::string& name() const { return _name; }
  bool is_alive();
  // Waits for the child's end (at most `timeout`); true when it has ended. exit_code() then
  // holds its status, or minus the signal that ended it.
  bool join(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  std::optional<int> exit_code() const { return _exit_code; }

 protected:
  // The body of the child process.
  virtual void run() = 0;
  // In the child: lets the stop signals through once their handlers are in place.
  static void unblock_stop_signals();
  // The stop signal that the child acts on when its parent ends: SIGTERM unless the child stops
  // by another one.
  virtual int parent_death_signal() const;

 private:
  bool reap(bool wait);
  std::string _name;
  pid_t _pid = -1;
  std::optional<int> _exit_code;
};

// Signal handlers that only record which signal came; the owner of the loop acts on it.
class SignalRecorder {
 public:
  // Installs the recording handler for each signal, then unblocks it.
  static void install(std::initializer_list<int> signals);
  // The signals that came since the last call, one bit per signal number (1 << signo), cleared.
  static unsigned long long take();
};

// The standard symbolic name of a signal: "SIGINT", "SIGTERM", "SIGUSR1", ...
std::string signal_name(int sig);

}  // namespace dcf::log
