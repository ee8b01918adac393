#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

namespace dcf::log {

// A child process forked without exec that runs run(); the child flushes its streams and ends
// with _exit (status 0 after a normal return, 1 after an uncaught error, which is written to
// standard error).
class ChildProcess {
 public:
  // The end of a run of the child: its process id and its status as exit_code() gives it.
  struct End {
    pid_t pid;
    int exit_code;
  };
  // Gives the status of an adopted child that has ended (only its own parent can collect it).
  using StatusCollector = std::function<int()>;

  explicit ChildProcess(std::string name) : _name(std::move(name)) {}
  virtual ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Forks (once the other threads of the process are parked, platform/fork_gate.hpp); fails with
  // std::system_error. Returns at once in the parent. The child starts with SIGINT, SIGTERM and
  // SIGUSR1 blocked, so that a stop sent right after the fork waits until the child has its own
  // handlers: run() unblocks them once it has (SignalRecorder::install does so for the signals it
  // takes over; other children call unblock_stop_signals()). No child outlives the thread that
  // started it: when that ends (with its process, as a rule), the child receives
  // parent_death_signal(), also when the parent was already gone before the child could ask.
  // A child that has ended may be started again.
  void start();
  pid_t pid() const { return _pid; }
  const std::string& name() const { return _name; }
  bool is_alive();
  // Waits for the child's end (at most `timeout`); true when it has ended. exit_code() then
  // holds its status, or minus the signal that ended it.
  bool join(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  std::optional<int> exit_code() const { return _exit_code; }

  // The parent's handle on the running child (a pidfd, readable once the child has ended), from
  // start() or adopt() until the end has been collected; -1 otherwise (also where the system
  // offers none).
  int pidfd() const { return _pidfd; }
  // Takes over a run of this child that a copy of this object started in another process of
  // ours: its process id and its pidfd, owned from now on. Its end is seen on the pidfd, and
  // `collect` gives its status then.
  void adopt(pid_t pid, int pidfd, StatusCollector collect);
  // Sends `sig` to the running child, never to a process that took its id over after its end;
  // false when it has ended or was never started.
  bool send_signal(int sig);

  // The end of the run that this run of the child replaces, set before start() by whoever
  // starts it again after an unexpected end; none for the first run. A run that must clean up
  // after its predecessor (a session it left open) reads it here.
  const std::optional<End>& replaced() const { return _replaced; }
  void set_replaced(End end) { _replaced = end; }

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
  void close_pidfd();
  std::string _name;
  pid_t _pid = -1;
  int _pidfd = -1;
  StatusCollector _collect;  // set for an adopted run only
  std::optional<int> _exit_code;
  std::optional<End> _replaced;
};

// Signal handlers that only record which signal came; the owner of the loop acts on it.
class SignalRecorder {
 public:
  // Installs the recording handler for each signal, then unblocks it. With `raise_stop_request`
  // each of them also raises the process's stop request (platform/stop_request.hpp).
  static void install(std::initializer_list<int> signals, bool raise_stop_request = false);
  // The signals that came since the last call, one bit per signal number (1 << signo), cleared.
  static unsigned long long take();
};

// The standard symbolic name of a signal: "SIGINT", "SIGTERM", "SIGUSR1", ...
std::string signal_name(int sig);

}  // namespace dcf::log
