#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "app/supervised.hpp"
#include "log/logger.hpp"

namespace dcf::app {

// A SIGINT that arrived while the supervisor had no stop handler of its own yet: it breaks the
// start-up off.
class KeyboardInterrupt : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

// The supervisor's tables of worker threads and child processes, and the orderly stop: every
// thread asked to stop and every child sent SIGTERM; the threads waited for, then the children
// except the log writer, and the log writer last, with SIGUSR1. Everything runs on the main
// thread, which also handles the stop signals while it waits.
class Supervisor {
 public:
  static constexpr const char* LOG_WRITER = "log_writer";
  // How often a wait looks at its thread or child between signals.
  static constexpr std::chrono::milliseconds POLL_INTERVAL{50};

  explicit Supervisor(log::Logger& logger) : _logger(logger) {}
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  log::Logger& logger() { return _logger; }
  ThreadTable& threads() { return _threads; }
  ProcessTable& processes() { return _processes; }

  // From now on SIGTERM, then SIGINT, run signal_handler on the main thread.
  void install_signal_handlers();
  bool signal_handlers_installed() const { return _handlers_installed; }
  // Acts on the signals recorded so far: signal_handler for each once the handlers are
  // installed; before that a SIGINT throws KeyboardInterrupt.
  void check_signals();

  // Runs `run` under the entry's two handlers and gives the program's exit status. An interrupt
  // logs "Received keyboard interrupt!", any other error "Application unknown exception. " and
  // its text with its trace; either way the stop follows, then the threads and children are
  // waited for as at a normal end, the log writer last. 0 after `run` returned or an
  // interrupt, 1 after an error. Without a running log writer the error line also goes to the
  // standard error stream.
  int run_guarded(const std::function<void(Supervisor&)>& run);

  void signal_handler(int sig);
  // Asks every thread to stop and sends SIGTERM to every child that was started and has not
  // been waited for (a child that was waited for no longer owns its process id).
  void stop();
  void start_threads();
  void start_processes();
  void join_threads();
  void join_processes();
  void kill_log_writer();

 private:
  // Returns when `done()` holds, handling the signals that arrive meanwhile.
  template <typename Done>
  void wait_until(Done done);
  void finish_after_stop();
  // Called while the error is handled: writes `line` and the error's description on the
  // standard error stream when no log writer runs.
  void report_without_log_writer(const std::string& line);

  log::Logger& _logger;
  ThreadTable _threads;
  ProcessTable _processes;
  bool _handlers_installed = false;
};

}  // namespace dcf::app
