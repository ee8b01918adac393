#include "app/supervisor.hpp"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "app/stop_signals.hpp"
#include "platform/stop_request.hpp"

namespace dcf::app {

using Steady = std::chrono::steady_clock;

Supervisor::~Supervisor() {
  end_fork_server();
}

void Supervisor::install_signal_handlers() {
  stop_signals::record({SIGTERM, SIGINT});
  _handlers_installed = true;
}

void Supervisor::check_signals() {
  for (int sig : stop_signals::take()) {
    if (_handlers_installed) {
      signal_handler(sig);
    } else if (sig == SIGINT) {
      throw KeyboardInterrupt();
    }
  }
}

template <typename Done>
void Supervisor::wait_until(Done done) {
  check_signals();
  std::optional<Steady::duration> next_start = watch_children();
  while (!done()) {
    // Negative: without end.
    std::chrono::milliseconds timeout = must_poll() ? POLL_INTERVAL : std::chrono::milliseconds(-1);
    if (next_start) {
      const auto due = std::max(std::chrono::ceil<std::chrono::milliseconds>(*next_start),
                                std::chrono::milliseconds(0));
      timeout = timeout.count() < 0 ? due : std::min(timeout, due);
    }
    stop_signals::wait(timeout, wake_handles());
    if (_thread_ended) {
      // Taken before done() looks again: an end after this wakes the next wait.
      std::uint64_t ends = 0;
      [[maybe_unused]] const ssize_t n = ::read(_thread_ended->get(), &ends, sizeof ends);
    }
    check_signals();
    next_start = watch_children();
  }
}

std::vector<int> Supervisor::wake_handles() {
  std::vector<int> fds;
  if (_thread_ended) {
    fds.push_back(_thread_ended->get());
  }
  for (const auto& [name, process] : _processes.entries()) {
    if (process->pidfd() >= 0) {
      fds.push_back(process->pidfd());
    }
  }
  if (_fork_server && _fork_server->pidfd() >= 0) {
    fds.push_back(_fork_server->pidfd());
  }
  return fds;
}

bool Supervisor::must_poll() {
  // A child that was started and not collected yet, but has no pidfd (a system without them).
  const auto without_pidfd = [](const log::ChildProcess& child) {
    return child.pid() > 0 && !child.exit_code() && child.pidfd() < 0;
  };
  if (_workers_without_notice || (_fork_server && without_pidfd(*_fork_server))) {
    return true;
  }
  return std::any_of(_processes.entries().begin(), _processes.entries().end(),
                     [&](const auto& entry) { return without_pidfd(*entry.second); });
}

std::optional<Steady::duration> Supervisor::watch_children() {
  auto& entries = _processes.entries();
  for (std::size_t i = 0; i < _runs.size() && i < entries.size(); ++i) {
    ChildRuns& runs = _runs[i];
    log::ChildProcess& child = *entries[i].second;
    if (runs.ended) {
      if (!_stopping && Steady::now() >= runs.restart_at) {
        start_again(i);
      }
    } else if (child.pid() > 0 && !child.is_alive() && !_stopping) {
      on_unexpected_end(i);
    }
  }
  if (_fork_server && _fork_server->pid() > 0 && !_fork_server->is_alive() && !_stopping &&
      !_fork_server_lost) {
    _fork_server_lost = true;
    _logger.critical(_fork_server->name() + " process(" + std::to_string(_fork_server->pid()) +
                     ") ended unexpectedly: a child that ends from now on cannot be started "
                     "again");
  }
  std::optional<Steady::duration> next_start;
  if (!_stopping) {
    const Steady::time_point now = Steady::now();
    for (const ChildRuns& runs : _runs) {
      if (runs.ended) {
        const Steady::duration left = std::max(runs.restart_at - now, Steady::duration::zero());
        next_start = next_start ? std::min(*next_start, left) : left;
      }
    }
  }
  return next_start;
}

void Supervisor::on_unexpected_end(std::size_t index) {
  const auto& [name, process] = _processes.entries()[index];
  const int code = process->exit_code().value_or(-1);
  std::string how = "with exit code " + std::to_string(code);
  if (code < 0) {
    how += " (" + log::signal_name(-code) + ")";
  }
  _logger.critical(process->name() + " process " + name + "(" + std::to_string(process->pid()) +
                   ") ended unexpectedly " + how);
  if (const std::function<void()>& after = _processes.after_unexpected_end(index)) {
    try {
      after();
    } catch (const std::exception& e) {
      _logger.exception("Handling the end of " + name + " failed. " + e.what());
    }
  }
  ChildRuns& runs = _runs[index];
  runs.ended = log::ChildProcess::End{process->pid(), code};
  if (!_fork_server || !_fork_server->running()) {
    stop_for_a_new_start(index);
    return;
  }
  if (Steady::now() - runs.started >= _restart_policy.steady_run) {
    runs.ends_in_a_row = 0;
  }
  schedule_start(index);
}

// Only a copy of the supervisor made before its worker threads ran can start a child cleanly,
// and none is left without the fork server: the station stops in order, and the error status
// has the service manager start it anew.
void Supervisor::stop_for_a_new_start(std::size_t index) {
  const auto& [name, process] = _processes.entries()[index];
  _unrecoverable = true;
  _logger.critical("Without the fork server " + process->name() + " process " + name +
                   " cannot be started again. Stopping the station for a new start ...");
  stop();
}

void Supervisor::schedule_start(std::size_t index) {
  ChildRuns& runs = _runs[index];
  ++runs.ends_in_a_row;
  std::chrono::milliseconds pause = _restart_policy.first_pause;
  for (int n = 1; n < runs.ends_in_a_row && pause < _restart_policy.longest_pause; ++n) {
    pause *= 2;
  }
  pause = std::min(pause, _restart_policy.longest_pause);
  runs.restart_at = Steady::now() + pause;
  const auto& [name, process] = _processes.entries()[index];
  _logger.info("Starting " + process->name() + " process " + name + " again in " +
               std::to_string(pause.count()) + " ms");
}

void Supervisor::start_again(std::size_t index) {
  const auto& [name, process] = _processes.entries()[index];
  ChildRuns& runs = _runs[index];
  try {
    const ForkServer::Started started = _fork_server->start_child(index, *runs.ended);
    ForkServer* server = _fork_server.get();
    process->adopt(started.pid, started.pidfd,
                   [server, pid = started.pid] { return server->collect(pid); });
  } catch (const std::exception& e) {
    _logger.error("Could not start " + process->name() + " process " + name + " again. " +
                  e.what());
    if (!_fork_server->running()) {
      stop_for_a_new_start(index);
    } else {
      schedule_start(index);
    }
    return;
  }
  runs.ended.reset();
  runs.started = Steady::now();
  _logger.info("Started " + process->name() + " process " + name + " again(" +
               std::to_string(process->pid()) + ")");
}

int Supervisor::run_guarded(const std::function<void(Supervisor&)>& run) {
  try {
    run(*this);
    return _unrecoverable ? 1 : 0;
  } catch (const KeyboardInterrupt&) {
    _logger.warning("Received keyboard interrupt!");
    stop();
    finish_after_stop();
    return 0;
  } catch (const std::exception& e) {
    _logger.exception(std::string("Application unknown exception. ") + e.what());
    report_without_log_writer(std::string("Application unknown exception. ") + e.what());
  } catch (...) {
    _logger.exception("Application unknown exception. ");
    report_without_log_writer("Application unknown exception. ");
  }
  stop();
  finish_after_stop();
  return 1;
}

// Without a running log writer, the logged line reaches no file (and in production no console):
// the standard error stream, which the service journal keeps, gets it with its description.
void Supervisor::report_without_log_writer(const std::string& line) {
  log::ChildProcess* writer = _processes.find(LOG_WRITER);
  if (writer != nullptr && writer->pid() > 0 && writer->is_alive()) {
    return;
  }
  const std::string text = line + "\n" + log::describe_current_exception() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// After a handler's stop: the waits of a normal end, so that no child outlives the program and
// the log writer still writes the last lines. A further stop signal repeats the stop.
void Supervisor::finish_after_stop() {
  install_signal_handlers();
  for (auto step : {&Supervisor::join_threads, &Supervisor::join_processes}) {
    try {
      (this->*step)();
    } catch (const std::exception& e) {
      _logger.exception(std::string("Application unknown exception. ") + e.what());
      report_without_log_writer(std::string("Application unknown exception. ") + e.what());
      stop();
    }
  }
  kill_log_writer();
  end_fork_server();
}

void Supervisor::signal_handler(int sig) {
  _logger.critical("Received " + log::signal_name(sig) + ". Stopping VA Virired gracefully ...");
  stop();
}

void Supervisor::stop() {
  _stopping = true;
  // The threads' exchanges that read it end now instead of at their servers' time-outs; the
  // other exchanges of the supervisor (the last reads of its main thread) wait no longer than
  // the bound. The children forked before have bounds of their own.
  platform::stop_request::bound_exchanges(platform::stop_request::STOP_EXCHANGE_BOUND);
  platform::stop_request::raise();
  _logger.info("Stopping all threads ...");
  for (ThreadEntry& entry : _threads.entries()) {
    _logger.debug("Calling " + entry.thread->type_name() + " stop ...");
    entry.stop_requested = true;
    entry.thread->stop();
  }
  _logger.info("Stopping all processes ...");
  for (auto& [name, process] : _processes.entries()) {
    // is_alive() collects a child that has ended: one not started, or waiting to be started
    // again, owns no process id.
    if (process->pid() <= 0 || !process->is_alive()) {
      continue;
    }
    _logger.debug("Sending SIGTERM to process " + process->name() + " ...");
    process->send_signal(SIGTERM);
  }
}

void Supervisor::start_threads() {
  // Made after the children were forked, so that none of them holds it.
  const int ended = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ended < 0) {
    throw std::system_error(errno, std::generic_category(), "thread end notice");
  }
  _thread_ended.emplace(ended);
  for (ThreadEntry& entry : _threads.entries()) {
    const bool notifies = entry.thread->notify_end([ended] {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(ended, &one, sizeof one);
    });
    _workers_without_notice = _workers_without_notice || !notifies;
    entry.thread->start();
    entry.started = true;
    if (entry.stop_requested) {
      entry.thread->stop();
    }
  }
}

void Supervisor::start_processes() {
  for (auto& [name, process] : _processes.entries()) {
    process->start();
    _runs.push_back({.started = Steady::now()});
  }
  // Forked before any worker thread of the table starts, as the children were.
  _fork_server = std::make_unique<ForkServer>(_processes);
  try {
    _fork_server->launch();
  } catch (const std::exception& e) {
    _logger.exception(std::string("Could not start the fork server: a child that ends cannot be "
                                  "started again. ") +
                      e.what());
  }
}

void Supervisor::end_fork_server() {
  if (_fork_server) {
    _fork_server->end();
  }
}

void Supervisor::join_threads() {
  for (ThreadEntry& entry : _threads.entries()) {
    WorkerThread& thread = *entry.thread;
    if (entry.started && thread.is_alive()) {
      _logger.debug("Waiting " + thread.type_name() + " thread to stop ...");
      wait_until([&] { return !thread.is_alive(); });
      thread.join();
    } else {
      _logger.debug(thread.type_name() + " thread is already dead");
      if (entry.started) {
        thread.join();
      }
    }
  }
  _logger.info("All threads have stopped");
}

void Supervisor::join_processes() {
  _logger.debug("Waiting for all processes to stop ...");
  for (auto& [name, process] : _processes.entries()) {
    if (name == LOG_WRITER) {
      continue;
    }
    log::ChildProcess& child = *process;
    // A child that was never started has no process id.
    const std::string pid = child.pid() > 0 ? std::to_string(child.pid()) : "None";
    if (child.is_alive()) {
      _logger.debug("Waiting " + child.name() + " process(" + pid + ") to stop ...");
      wait_until([&] { return !child.is_alive(); });
      _logger.debug(child.name() + " process(" + pid + ") has stopped");
    } else {
      _logger.debug(child.name() + " process(" + pid + ") is already dead");
    }
  }
  _logger.info("All processes have stopped");
  if (_after_processes) {
    _after_processes();
  }
}

void Supervisor::kill_log_writer() {
  log::ChildProcess* writer = _processes.find(LOG_WRITER);
  if (writer == nullptr) {
    return;
  }
  if (writer->is_alive()) {
    _logger.debug("Sending 'SIGUSR1' to log writer process");
    writer->send_signal(SIGUSR1);
  }
  wait_until([&] { return !writer->is_alive(); });
}

}  // namespace dcf::app
