#include "app/supervisor.hpp"

#include <signal.h>

#include <cstdio>

#include "app/stop_signals.hpp"

namespace dcf::app {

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
  while (!done()) {
    if (stop_signals::wait(POLL_INTERVAL)) {
      check_signals();
    }
  }
}

int Supervisor::run_guarded(const std::function<void(Supervisor&)>& run) {
  try {
    run(*this);
    return 0;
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
}

void Supervisor::signal_handler(int sig) {
  _logger.critical("Received " + log::signal_name(sig) + ". Stopping VA Virired gracefully ...");
  stop();
}

void Supervisor::stop() {
  _logger.info("Stopping all threads ...");
  for (ThreadEntry& entry : _threads.entries()) {
    _logger.debug("Calling " + entry.thread->type_name() + " stop ...");
    entry.stop_requested = true;
    entry.thread->stop();
  }
  _logger.info("Stopping all processes ...");
  for (auto& [name, process] : _processes.entries()) {
    // is_alive() collects a child that has ended, so the process id is still ours when signalled.
    if (process->pid() <= 0 || !process->is_alive()) {
      continue;
    }
    _logger.debug("Sending SIGTERM to process " + process->name() + " ...");
    ::kill(process->pid(), SIGTERM);
  }
}

void Supervisor::start_threads() {
  for (ThreadEntry& entry : _threads.entries()) {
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
}

void Supervisor::kill_log_writer() {
  log::ChildProcess* writer = _processes.find(LOG_WRITER);
  if (writer == nullptr) {
    return;
  }
  if (writer->is_alive()) {
    _logger.debug("Sending 'SIGUSR1' to log writer process");
    ::kill(writer->pid(), SIGUSR1);
  }
  wait_until([&] { return !writer->is_alive(); });
}

}  // namespace dcf::app
