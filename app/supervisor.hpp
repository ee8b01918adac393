#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/fork_server.hpp"
#include "app/supervised.hpp"
#include "log/logger.hpp"
#include "platform/unique_fd.hpp"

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
//
// While it waits, the main thread also watches the children: one that ends while no stop was
// asked for is logged at once, its entry's after-end action runs, and it is started again by
// the fork server after a pause that grows while it keeps ending. Without a running fork
// server, such an end stops the whole station in order and the program ends with the error
// status 1, so that the service manager starts it anew.
class Supervisor {
 public:
  static constexpr const char* LOG_WRITER = "log_writer";
  // A wait wakes when a signal arrives, a child or the fork server ends (its pidfd) or a worker
  // thread ends (its end notice), and when the next restart of a child is due. It looks again
  // after POLL_INTERVAL while something it waits for cannot wake it (a worker without an end
  // notice, a child without a pidfd); otherwise it sleeps until one of these comes.
  static constexpr std::chrono::milliseconds POLL_INTERVAL{50};

  // The pause before a child that ended unexpectedly is started again: `first_pause`, doubled
  // for each further end in a row up to `longest_pause`. A run that lasted `steady_run` ends the
  // row.
  struct RestartPolicy {
    std::chrono::milliseconds first_pause{1000};
    std::chrono::milliseconds longest_pause{60000};
    std::chrono::milliseconds steady_run{60000};
  };

  explicit Supervisor(log::Logger& logger) : _logger(logger) {}
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  log::Logger& logger() { return _logger; }
  ThreadTable& threads() { return _threads; }
  ProcessTable& processes() { return _processes; }
  void set_restart_policy(RestartPolicy policy) { _restart_policy = policy; }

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
  // interrupt, 1 after an error or a stop for want of the fork server. Without a running log writer
  // the error line also goes to the standard error stream.
  int run_guarded(const std::function<void(Supervisor&)>& run);

  void signal_handler(int sig);
  // Asks every thread to stop and sends SIGTERM to every child that was started and has not
  // been waited for (a child that was waited for no longer owns its process id).
  void stop();
  void start_threads();
  // Starts every child, then the fork server, which keeps the state they began from.
  void start_processes();
  void join_threads();
  // Waits for every child but the log writer, then runs the action set by after_processes.
  void join_processes();
  // What the last process must do once every other child has ended, on every road of the stop.
  void after_processes(std::function<void()> action) { _after_processes = std::move(action); }
  void kill_log_writer();
  // Ends the fork server once every child has ended (the log writer last).
  void end_fork_server();

 private:
  // What the watch knows of each entry of the process table, by index.
  struct ChildRuns {
    std::chrono::steady_clock::time_point started{};
    int ends_in_a_row = 0;
    // The end that a start again is due for, and when.
    std::optional<log::ChildProcess::End> ended;
    std::chrono::steady_clock::time_point restart_at{};
  };

  // Returns when `done()` holds, handling the signals and the ends of children that come
  // meanwhile.
  template <typename Done>
  void wait_until(Done done);
  // Collects every child's end; outside a stop, handles each end not seen yet and starts the
  // children that are due again. The time until the next start that is due, if any.
  std::optional<std::chrono::steady_clock::duration> watch_children();
  void on_unexpected_end(std::size_t index);
  void start_again(std::size_t index);
  void schedule_start(std::size_t index);
  // Entry `index` has ended and the fork server cannot start it: the whole station stops.
  void stop_for_a_new_start(std::size_t index);
  // The pidfds of the children that run (and of the fork server), and the workers' end notices.
  std::vector<int> wake_handles();
  // Whether something a wait may be for cannot wake it when it ends.
  bool must_poll();
  void finish_after_stop();
  // Called while the error is handled: writes `line` and the error's description on the
  // standard error stream when no log writer runs.
  void report_without_log_writer(const std::string& line);

  log::Logger& _logger;
  // Written by a worker's thread as it ends; made when the threads start and closed after the
  // last of them is joined (the table's destruction joins them).
  std::optional<platform::UniqueFd> _thread_ended;
  bool _workers_without_notice = false;  // a started worker cannot tell its end
  ThreadTable _threads;
  ProcessTable _processes;
  bool _handlers_installed = false;
  bool _stopping = false;  // a stop was asked for: an end is no longer unexpected
  RestartPolicy _restart_policy;
  std::vector<ChildRuns> _runs;  // one per entry of _processes once they are started
  std::function<void()> _after_processes;
  std::unique_ptr<ForkServer> _fork_server;
  bool _fork_server_lost = false;  // its unexpected end was logged
  // A child ended and could not be started again without the fork server: the station stopped
  // itself, and the program ends with an error status.
  bool _unrecoverable = false;
};

}  // namespace dcf::app
