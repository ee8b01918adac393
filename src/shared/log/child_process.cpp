#include "log/child_process.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "log/log_handler.hpp"
#include "platform/fork_gate.hpp"

namespace dcf::log {
namespace {

std::atomic<unsigned long long> pending_signals{0};
static_assert(std::atomic<unsigned long long>::is_always_lock_free);

void record_signal(int sig) {
  pending_signals.fetch_or(1ULL << sig, std::memory_order_relaxed);
}

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

void ChildProcess::start() {
  std::fflush(nullptr);
  const sigset_t stop_signals = stop_signal_set();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  const pid_t parent = ::getpid();
  const pid_t pid = platform::fork_parked();
  if (pid != 0) {
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
      throw std::system_error(fork_errno, std::generic_category(), "fork " + _name);
    }
    _pid = pid;
    _exit_code.reset();
    return;
  }
  // A parent that ended before the request leaves the child to another: then the signal is sent
  // here (it waits, blocked, until run() has its handlers).
  const int on_parent_death = parent_death_signal();
  if (::prctl(PR_SET_PDEATHSIG, on_parent_death) != 0 || ::getppid() != parent) {
    ::kill(::getpid(), on_parent_death);
  }
  int status = 0;
  try {
    run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s process failed: %s\n", _name.c_str(), e.what());
    status = 1;
  } catch (...) {
    std::fprintf(stderr, "%s process failed\n", _name.c_str());
    status = 1;
  }
  LogHandler::flush_outlets();
  std::fflush(nullptr);
  ::_exit(status);
}

bool ChildProcess::reap(bool wait) {
  if (_pid <= 0) {
    return true;
  }
  if (_exit_code) {
    return true;
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(_pid, &status, wait ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    return false;
  }
  if (r < 0) {
    _exit_code = -1;  // not our child any more (reaped elsewhere)
    return true;
  }
  _exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return true;
}

bool ChildProcess::is_alive() {
  return _pid > 0 && !reap(false);
}

bool ChildProcess::join(std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) {
    return reap(true);
  }
  auto deadline = std::chrono::steady_clock::now() + *timeout;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    const platform::ForkQuiet quiet;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int ChildProcess::parent_death_signal() const {
  return SIGTERM;
}

void ChildProcess::unblock_stop_signals() {
  const sigset_t stop_signals = stop_signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
}

void SignalRecorder::install(std::initializer_list<int> signals) {
  sigset_t installed;
  sigemptyset(&installed);
  for (int sig : signals) {
    struct sigaction sa {};
    sa.sa_handler = record_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
    sigaddset(&installed, sig);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &installed, nullptr);
}

unsigned long long SignalRecorder::take() {
  return pending_signals.exchange(0, std::memory_order_relaxed);
}

std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

}  // namespace dcf::log
