#include "app/stop_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

namespace dcf::app::stop_signals {
namespace {

// The self-pipe: [0] read by the main thread, [1] written by the handler.
int pipe_fds[2] = {-1, -1};
// One bit per signal number that is recorded, so a forked child knows what to reset.
std::atomic<unsigned long long> recorded{0};

void on_signal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  // A full pipe drops the byte: hundreds of signals are already waiting to be handled.
  [[maybe_unused]] const ssize_t n = ::write(pipe_fds[1], &byte, 1);
  errno = saved;
}

void reset_in_child() {
  const unsigned long long bits = recorded.exchange(0);
  for (int sig = 1; sig < 64; ++sig) {
    if ((bits >> sig) & 1ULL) {
      ::signal(sig, SIG_DFL);
    }
  }
  for (int& fd : pipe_fds) {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
}

void make_pipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw std::system_error(errno, std::generic_category(), "signal pipe");
    }
    ::pthread_atfork(nullptr, nullptr, reset_in_child);
  });
}

sigset_t set_of(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) {
    sigaddset(&set, sig);
  }
  return set;
}

}  // namespace

void hold(std::initializer_list<int> signals) {
  const sigset_t set = set_of(signals);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void record(std::initializer_list<int> signals) {
  make_pipe();
  for (int sig : signals) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(sig, &sa, nullptr) != 0) {
      throw std::system_error(errno, std::generic_category(), "sigaction");
    }
    recorded.fetch_or(1ULL << sig);
  }
  const sigset_t set = set_of(signals);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void restore_default(std::initializer_list<int> signals) {
  for (int sig : signals) {
    ::signal(sig, SIG_DFL);
    recorded.fetch_and(~(1ULL << sig));
  }
}

bool wait(std::chrono::milliseconds timeout, std::span<const int> also) {
  std::vector<pollfd> fds;
  fds.reserve(also.size() + 1);
  if (pipe_fds[0] >= 0) {
    fds.push_back({pipe_fds[0], POLLIN, 0});
  }
  for (int fd : also) {
    fds.push_back({fd, POLLIN, 0});
  }
  // A signal that interrupts the wait has written the pipe: the caller takes it.
  return ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) > 0;
}

std::vector<int> take() {
  std::vector<int> signals;
  if (pipe_fds[0] < 0) {
    return signals;
  }
  unsigned char buf[64];
  ssize_t n = 0;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) {
    signals.insert(signals.end(), buf, buf + n);
  }
  return signals;
}

}  // namespace dcf::app::stop_signals
