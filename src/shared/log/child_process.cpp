#include "log/child_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "log/log_handler.hpp"
#include "platform/fork_gate.hpp"
#include "platform/stop_request.hpp"
#include "platform/thread_name.hpp"

namespace dcf::log {
namespace {

std::atomic<unsigned long long> pending_signals{0};
static_assert(std::atomic<unsigned long long>::is_always_lock_free);
// The signals that also raise the process's stop request, one bit each.
std::atomic<unsigned long long> stop_signals_mask{0};

void record_signal(int sig) {
  pending_signals.fetch_or(1ULL << sig, std::memory_order_relaxed);
  if ((stop_signals_mask.load(std::memory_order_relaxed) & (1ULL << sig)) != 0) {
    platform::stop_request::raise();
  }
}

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

// The system's own calls (the C library's declarations of them are not usable from C++ here).
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int signal_pidfd(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Waits at most `timeout_ms` (-1: without end) for `fd` to become readable; true when it is.
bool readable(int fd, int timeout_ms) {
  pollfd pfd{fd, POLLIN, 0};
  int n = 0;
  do {
    n = ::poll(&pfd, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace

ChildProcess::~ChildProcess() {
  close_pidfd();
}

void ChildProcess::close_pidfd() {
  if (_pidfd >= 0) {
    ::close(_pidfd);
    _pidfd = -1;
  }
}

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
    close_pidfd();
    _collect = nullptr;
    _pid = pid;
    _exit_code.reset();
    // The child cannot have been collected yet, so the handle is its own. Without one (a system
    // that offers none) the end is still seen by is_alive().
    _pidfd = open_pidfd(pid);
    return;
  }
  // The child's only thread carries the forking thread's name until now.
  platform::name_this_thread(_name);
  // A parent that ended before the request leaves the child to another: then the signal is sent
  // here (it waits, blocked, until run() has its handlers).
  platform::stop_request::clear();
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

void ChildProcess::adopt(pid_t pid, int pidfd, StatusCollector collect) {
  if (pid <= 0 || pidfd < 0 || !collect) {
    throw std::invalid_argument("an adopted child needs its process id, pidfd and collector");
  }
  close_pidfd();
  _pid = pid;
  _pidfd = pidfd;
  _collect = std::move(collect);
  _exit_code.reset();
}

bool ChildProcess::send_signal(int sig) {
  // is_alive() collects an end first: a run not collected yet still owns its process id.
  if (!is_alive()) {
    return false;
  }
  if (_pidfd >= 0) {
    return signal_pidfd(_pidfd, sig) == 0;
  }
  return ::kill(_pid, sig) == 0;
}

bool ChildProcess::reap(bool wait) {
  if (_pid <= 0) {
    return true;
  }
  if (_exit_code) {
    return true;
  }
  if (_collect) {
    // Not our child: its parent collects the status, which is asked for once it has ended.
    if (!readable(_pidfd, wait ? -1 : 0)) {
      return false;
    }
    _exit_code = _collect();
    close_pidfd();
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
  } else {
    _exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  close_pidfd();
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
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return false;
    }
    const platform::ForkQuiet quiet;
    if (_pidfd >= 0) {
      readable(_pidfd,
               static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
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

void SignalRecorder::install(std::initializer_list<int> signals, bool raise_stop_request) {
  sigset_t installed;
  sigemptyset(&installed);
  for (int sig : signals) {
    if (raise_stop_request) {
      stop_signals_mask.fetch_or(1ULL << sig, std::memory_order_relaxed);
    }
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
