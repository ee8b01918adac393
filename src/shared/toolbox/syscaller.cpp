#include "toolbox/syscaller.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"
#include "toolbox/utf8.hpp"

extern char** environ;

namespace dcf::toolbox {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : _fd(fd) {}
  Fd(Fd&& other) noexcept : _fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return _fd; }
  bool valid() const { return _fd >= 0; }
  int release() {
    int fd = _fd;
    _fd = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (_fd >= 0) {
      ::close(_fd);
    }
    _fd = fd;
  }

 private:
  int _fd = -1;
};

[[noreturn]] void throw_os_error(int err, const std::string& what) {
  throw dcf::OSError(err, "[Errno " + std::to_string(err) + "] " + std::strerror(err) + what);
}

// A pipe whose ends are close-on-exec and above the standard streams, so that the child's dup2
// of one end onto 0, 1 or 2 can never overwrite another end.
void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw_os_error(errno, "");
  }
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (Fd& end : ends) {
    if (end.get() < 3) {
      int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) {
        throw_os_error(errno, "");
      }
      end.reset(moved);
    }
  }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
}

void check_no_nul(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    throw dcf::ValueError("embedded null byte");
  }
}

// Writes as much of `data` as the pipe takes now. Returns false when the reader is gone.
bool write_some(int fd, std::string_view& data) {
  // A closed reader must not end this process with SIGPIPE: block it for this thread and take
  // back the signal that the failed write raised.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t old_set;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data.data(), data.size());
  int err = errno;
  if (n < 0 && err == EPIPE) {
    timespec zero{};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  if (n >= 0) {
    data.remove_prefix(static_cast<size_t>(n));
    return true;
  }
  return err == EINTR || err == EAGAIN;
}

// Reads what is there; returns false at end of stream or on a read error.
bool read_some(int fd, std::string& into) {
  char buffer[65536];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

int decode_status(int status) {
  if (WIFSIGNALED(status)) {
    return -WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      throw_os_error(errno, "");
    }
  }
  return decode_status(status);
}

// The child's status when it has ended, without waiting.
std::optional<int> try_wait(pid_t pid) {
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == pid) {
    return decode_status(status);
  }
  if (got < 0) {
    throw_os_error(errno, "");
  }
  return std::nullopt;
}

using Steady = std::chrono::steady_clock;

// How long a bounded run may still go on: the time to its deadline, and the stop event polled
// every STOP_TICK (an event has no descriptor to wait on).
constexpr std::chrono::milliseconds STOP_TICK{50};
// What a command ended for its time limit or a stop gets between the polite signal and SIGKILL.
constexpr std::chrono::milliseconds GRACE{1000};

struct Bounds {
  std::optional<Steady::time_point> deadline;
  const Event* stop = nullptr;

  bool bounded() const { return deadline.has_value() || stop != nullptr; }
  // The poll time-out in milliseconds; -1 for none.
  int poll_timeout() const {
    if (!bounded()) {
      return -1;
    }
    auto wait = std::chrono::milliseconds(STOP_TICK);
    if (!stop) {
      wait = std::chrono::milliseconds(60'000);
    }
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Steady::now());
      wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
    }
    return static_cast<int>(wait.count());
  }
};

enum class Ending { none, time_limit, stop };

Ending ending_due(const Bounds& bounds) {
  if (bounds.stop != nullptr && bounds.stop->is_set()) {
    return Ending::stop;
  }
  if (bounds.deadline && Steady::now() >= *bounds.deadline) {
    return Ending::time_limit;
  }
  return Ending::none;
}

// A descriptor that becomes readable when the process ends; invalid where the kernel has none.
Fd open_pidfd(pid_t pid) {
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// Waits up to `timeout_ms` for the child's end; its status when it ended.
std::optional<int> wait_up_to(pid_t pid, const Fd& pidfd, int timeout_ms) {
  if (auto status = try_wait(pid)) {
    return status;
  }
  if (pidfd.valid()) {
    pollfd fd{pidfd.get(), POLLIN, 0};
    ::poll(&fd, 1, timeout_ms);
  } else {
    ::poll(nullptr, 0, std::min(timeout_ms, 10));
  }
  return try_wait(pid);
}

// Ends the command's process group: SIGTERM (which sudo passes on to what it runs), up to GRACE
// for the leader to end, then SIGKILL for whatever of the group is left, and the leader reaped.
void end_group(pid_t pid, const Fd& pidfd) {
  ::kill(-pid, SIGTERM);
  const auto until = Steady::now() + GRACE;
  while (Steady::now() < until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Steady::now());
    if (wait_up_to(pid, pidfd, static_cast<int>(std::max<int64_t>(left.count(), 0)))) {
      ::kill(-pid, SIGKILL);  // what the leader started and left behind
      return;
    }
  }
  ::kill(-pid, SIGKILL);
  wait_for(pid);
}

// The variables of this process with the overrides put in (each name once).
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : overrides) {
      replaced = replaced || key == name;
    }
    if (!replaced) {
      entries.emplace_back(text);
    }
  }
  for (const auto& [key, value] : overrides) {
    if (key.empty() || key.find('=') != std::string::npos) {
      throw dcf::ValueError("illegal environment variable name: '" + key + "'");
    }
    check_no_nul(key);
    check_no_nul(value);
    entries.push_back(key + "=" + value);
  }
  return entries;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Starts the program, feeds its standard input, captures both outputs until they end and waits
// for the process. The outputs are the raw bytes. A bounded run (time limit or stop) runs in a
// process group of its own, so that ending it ends everything it started.
CallResult run_process(const std::vector<std::string>& args, bool search_path,
                       const CallOptions& options, std::string_view shown) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) {
    check_no_nul(arg);
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  if (!options.env.empty()) {
    env_entries = environment_with(options.env);
    for (std::string& entry : env_entries) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
  }

  Bounds bounds;
  bounds.stop = options.stop;
  if (options.time_limit) {
    bounds.deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                          std::chrono::duration<double>(*options.time_limit));
  }
  const auto fail = [&](Ending ending) {
    if (ending == Ending::stop) {
      throw CommandStopped("Command " + std::string(shown) + " stopped");
    }
    throw dcf::TimeoutError("Command " + std::string(shown) + " did not end within " +
                            format_float(*options.time_limit) + " seconds");
  };
  if (Ending ending = ending_due(bounds); ending != Ending::none) {
    fail(ending);
  }

  const std::optional<std::string>& input = options.input;
  Fd out_read, out_write, err_read, err_write, in_read, in_write;
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);
  if (input) {
    make_pipe(in_read, in_write);
  }

  SpawnSetup setup;
  if (input) {
    posix_spawn_file_actions_adddup2(&setup.actions, in_read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
  // Nothing else of this process reaches the command, not even descriptors that a library
  // opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // The command starts with every signal unblocked and at its default action, whatever this
  // process ignores (SIGPIPE, for one).
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (bounds.bounded()) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  char* const* child_env = envp.empty() ? environ : envp.data();
  pid_t pid = -1;
  int rc = search_path
               ? ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), child_env)
               : ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), child_env);
  if (rc != 0) {
    throw_os_error(rc, ": '" + args[0] + "'");
  }
  out_write.reset();
  err_write.reset();
  in_read.reset();
  Fd pidfd;
  if (bounds.bounded()) {
    pidfd = open_pidfd(pid);
  }

  CallResult result;
  std::optional<int> status;
  try {
    std::string_view pending;
    if (input) {
      pending = *input;
      ::fcntl(in_write.get(), F_SETFL, ::fcntl(in_write.get(), F_GETFL) | O_NONBLOCK);
      if (pending.empty()) {
        in_write.reset();
      }
    }
    while (out_read.valid() || err_read.valid() || in_write.valid()) {
      if (Ending ending = ending_due(bounds); ending != Ending::none) {
        end_group(pid, pidfd);
        fail(ending);
      }
      pollfd fds[3];
      nfds_t count = 0;
      auto watch = [&](const Fd& fd, short events) {
        if (fd.valid()) {
          fds[count++] = pollfd{fd.get(), events, 0};
        }
      };
      watch(out_read, POLLIN);
      watch(err_read, POLLIN);
      watch(in_write, POLLOUT);
      if (::poll(fds, count, bounds.poll_timeout()) < 0) {
        if (errno == EINTR) {
          continue;
        }
        throw_os_error(errno, "");
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) {
          continue;
        }
        if (fds[i].fd == out_read.get()) {
          if (!read_some(out_read.get(), result.out)) {
            out_read.reset();
          }
        } else if (fds[i].fd == err_read.get()) {
          if (!read_some(err_read.get(), result.err)) {
            err_read.reset();
          }
        } else if (!write_some(in_write.get(), pending) || pending.empty()) {
          in_write.reset();
        }
      }
    }
    // The outputs are closed; a bounded run may still not end.
    while (bounds.bounded() && !(status = wait_up_to(pid, pidfd, bounds.poll_timeout()))) {
      if (Ending ending = ending_due(bounds); ending != Ending::none) {
        end_group(pid, pidfd);
        fail(ending);
      }
    }
  } catch (const CommandStopped&) {
    throw;
  } catch (const dcf::TimeoutError&) {
    throw;
  } catch (...) {
    if (bounds.bounded()) {
      ::kill(-pid, SIGKILL);
    } else {
      ::kill(pid, SIGKILL);
    }
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    throw;
  }
  result.exit_code = status ? *status : wait_for(pid);
  return result;
}

bool is_shell_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("@%+=:,./_-", c) != nullptr;
}

}  // namespace

std::string shell_join(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) {
      line += ' ';
    }
    bool safe = !arg.empty();
    for (char c : arg) {
      safe = safe && c != '\0' && is_shell_safe(c);
    }
    if (safe) {
      line += arg;
      continue;
    }
    line += '\'';
    for (char c : arg) {
      if (c == '\'') {
        line += "'\"'\"'";
      } else {
        line += c;
      }
    }
    line += '\'';
  }
  return line;
}

CallResult SysCaller::call(std::string_view command, const CallOptions& options) const {
  check_no_nul(command);
  CallResult raw = run_process({"/bin/sh", "-c", std::string(command)}, false, options,
                               "'" + std::string(command) + "'");
  return finish(command, std::move(raw), options);
}

CallResult SysCaller::call_args(const std::vector<std::string>& args,
                                const CallOptions& options) const {
  if (args.empty()) {
    throw dcf::ValueError("no program given to run");
  }
  // The program alone names a command in errors: its arguments may carry a user's text.
  CallResult raw = run_process(args, true, options, "'" + args[0] + "'");
  if (options.log_output && _logger != nullptr) {
    return finish(shell_join(args), std::move(raw), options);
  }
  return finish({}, std::move(raw), options);
}

CallResult SysCaller::finish(std::string_view shown, CallResult raw,
                             const CallOptions& options) const {
  if (!options.text) {
    check_utf8(raw.out);
    check_utf8(raw.err);
  }
  if (options.trim) {
    raw.out = drop_blank_lines(raw.out);
    raw.err = drop_blank_lines(raw.err);
  }
  if (options.log_output && _logger != nullptr) {
    std::string line;
    line.reserve(shown.size() + raw.out.size() + raw.err.size() + 48);
    line.append("Executing: ")
        .append(shown)
        .append(" - stdout: ")
        .append(raw.out)
        .append(", stderr: ")
        .append(raw.err)
        .append(", exit_code: ")
        .append(std::to_string(raw.exit_code));
    _logger->info(line);
  }
  return raw;
}

}  // namespace dcf::toolbox
