#include "redis_utils/connection_pool.hpp"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/fork_gate.hpp"
#include "platform/stop_request.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/shared_arena.hpp"

namespace dcf::redis_utils {
namespace {

// How often a wait without a deadline looks at the stop request, on a thread that reads it.
constexpr int STOP_LOOK_MS = 20;

// A write to a connection that the server closed must fail with EPIPE, not end the process.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

// The stall marks of the servers, by socket path; never destroyed.
struct StallMarks {
  std::mutex mutex;  // guards by_path (the marks themselves are atomics)
  std::map<std::string, std::atomic<int64_t>, std::less<>> by_path;
};

StallMarks& stall_marks() {
  static StallMarks* marks = [] {
    auto* made = new StallMarks;
    toolbox::register_fork_guarded(made->mutex);
    return made;
  }();
  return *marks;
}

std::atomic<int64_t>& stall_mark(const std::string& path) {
  StallMarks& marks = stall_marks();
  std::lock_guard guard(marks.mutex);
  return marks.by_path.try_emplace(path, 0).first->second;
}

// Before main, while the process has one thread: no fork finds the once-flag or the marks half
// made.
[[maybe_unused]] const bool kEarly = (ignore_sigpipe(), stall_marks(), true);

}  // namespace

redisContext* connect_unix(const std::string& path) {
  ignore_sigpipe();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(COMMAND_DEADLINE);
  const timeval deadline{
      static_cast<time_t>(seconds.count()),
      static_cast<suseconds_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(COMMAND_DEADLINE - seconds)
              .count())};
  // The time-out also becomes the socket's send and receive time-out.
  redisContext* ctx = ::redisConnectUnixWithTimeout(path.c_str(), deadline);
  if (ctx == nullptr) {
    throw dcf::ConnectionError("Error connecting to unix socket: " + path + ". Out of memory.");
  }
  if (ctx->err != 0) {
    const int err = errno;
    std::string text = "Error ";
    if (ctx->err == REDIS_ERR_IO) {
      text += std::to_string(err) + " connecting to unix socket: " + path + ". " +
              std::strerror(err) + ".";
    } else {
      text += "connecting to unix socket: " + path + ". " + ctx->errstr + ".";
    }
    ::redisFree(ctx);
    throw dcf::ConnectionError(text);
  }
  return ctx;
}

namespace {

// Marks the connection failed as a socket error `err` reports itself.
int fail_as(redisContext* ctx, int err) {
  errno = err;
  ctx->err = REDIS_ERR_IO;
  std::snprintf(ctx->errstr, sizeof ctx->errstr, "%s", std::strerror(err));
  return REDIS_ERR;
}

}  // namespace

int get_reply(redisContext* ctx, void** reply,
              std::optional<std::chrono::milliseconds> extra_wait) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline =
      extra_wait ? std::optional(Clock::now() + COMMAND_DEADLINE + *extra_wait) : std::nullopt;
  void* got = nullptr;
  if (::redisGetReplyFromReader(ctx, &got) != REDIS_OK) {
    return REDIS_ERR;
  }
  if (got == nullptr) {
    // The stop shortens an exchange only before its command leaves: once sent, the server may
    // apply it, so its reply is awaited within the deadline it left with, and no stop makes a
    // command that the server took count as failed.
    // (A batch's later replies find their commands sent with the first.)
    const bool unsent = sdslen(ctx->obuf) > 0;
    const bool stop_raised = unsent && platform::stop_request::raised();
    // A thread that reads the process's stop request and has no grace begins no exchange after
    // it: broken off, not timed out, so that the server is not taken for stalled and the stop's
    // own commands still reach it.
    bool reads_stop = platform::stop_request::reads();
    const std::chrono::milliseconds grace = platform::stop_request::grace();
    if (reads_stop && stop_raised && grace.count() <= 0) {
      return fail_as(ctx, EINTR);
    }
    // An exchange that begins after the request has the grace (a reading thread's) or the
    // process's bound (any other thread's) as its deadline: a server that answers still takes
    // it, a stalled one does not hold the stop.
    std::chrono::milliseconds shortened{0};
    if (stop_raised) {
      shortened = reads_stop ? grace : platform::stop_request::exchange_bound();
    }
    if (shortened.count() > 0) {
      const Clock::time_point shortened_end = Clock::now() + shortened;
      deadline = deadline ? std::min(*deadline, shortened_end) : shortened_end;
    }
    // A reading thread's wait without any deadline of its own (a blocking pop without end) is
    // the one wait that only the stop can end: it looks at the request between short polls.
    reads_stop = reads_stop && !deadline;
    int done = 0;
    do {
      // A full socket buffer waits at most the socket's send time-out.
      if (::redisBufferWrite(ctx, &done) != REDIS_OK) {
        return REDIS_ERR;
      }
    } while (done == 0);
    do {
      int wait_ms = -1;
      const long long left =
          deadline ? std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count()
                   : 1;
      if (left <= 0) {
        // As a socket time-out reports itself.
        return fail_as(ctx, EAGAIN);
      }
      if (reads_stop && platform::stop_request::raised()) {
        return fail_as(ctx, EINTR);
      }
      if (deadline) {
        wait_ms = static_cast<int>(left);
      }
      if (reads_stop) {
        wait_ms = STOP_LOOK_MS;
      }
      pollfd pfd{ctx->fd, POLLIN, 0};
      int rc = 0;
      {
        const platform::ForkQuiet quiet;
        rc = ::poll(&pfd, 1, wait_ms);
      }
      if (rc < 0 && errno != EINTR) {
        return fail_as(ctx, errno);
      }
      // Readable, hung up or failed: the read tells which.
      if (rc > 0 && (::redisBufferRead(ctx) != REDIS_OK ||
                     ::redisGetReplyFromReader(ctx, &got) != REDIS_OK)) {
        return REDIS_ERR;
      }
    } while (got == nullptr);
  }
  if (reply != nullptr) {
    *reply = got;
  } else {
    ::freeReplyObject(got);
  }
  return REDIS_OK;
}

ConnectionPool::ConnectionPool(std::string path)
    : _path(std::move(path)), _pid(current_pid()), _stalled_until(stall_mark(_path)) {
  toolbox::register_fork_guarded(_mutex);
}

namespace {

// Whether an idle connection can be lent, looked at without a round trip: the server may have
// closed it (a restart) or sent something nobody asked for; either way it is not in step.
bool still_usable(redisContext* ctx) {
  pollfd pfd{ctx->fd, POLLIN | POLLRDHUP, 0};
  int rc = 0;
  do {
    rc = ::poll(&pfd, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

ConnectionPool::Lease ConnectionPool::acquire() {
  const pid_t pid = current_pid();
  for (;;) {
    redisContext* idle = nullptr;
    {
      std::lock_guard guard(_mutex);
      if (_pid != pid) {
        // Inherited from the parent: closing our copies of the descriptors sends nothing and
        // leaves the parent's sessions intact.
        for (redisContext* ctx : _idle) {
          ::redisFree(ctx);
        }
        _idle.clear();
        _pid = pid;
      }
      if (_idle.empty()) {
        break;
      }
      idle = _idle.back();
      _idle.pop_back();
    }
    if (still_usable(idle)) {
      return Lease(*this, idle, pid);
    }
    ::redisFree(idle);
  }
  return Lease(*this, connect_unix(_path), pid);
}

void ConnectionPool::release(redisContext* ctx, pid_t pid) noexcept {
  // A connection that failed may hold half a reply: never lend it again.
  if (ctx->err != 0) {
    ::redisFree(ctx);
    return;
  }
  std::lock_guard guard(_mutex);
  if (pid != _pid) {
    ::redisFree(ctx);
    return;
  }
  _idle.push_back(ctx);
}

void ConnectionPool::mark_stalled() noexcept {
  const auto until = std::chrono::steady_clock::now() + COMMAND_DEADLINE;
  _stalled_until.store(until.time_since_epoch().count(), std::memory_order_relaxed);
}

bool ConnectionPool::stalled() const noexcept {
  return std::chrono::steady_clock::now().time_since_epoch().count() <
         _stalled_until.load(std::memory_order_relaxed);
}

ConnectionPool::Lease::Lease(Lease&& other) noexcept
    : _pool(other._pool), _ctx(other._ctx), _pid(other._pid) {
  other._ctx = nullptr;
}

ConnectionPool::Lease::~Lease() {
  if (_ctx != nullptr) {
    _pool->release(_ctx, _pid);
  }
}

}  // namespace dcf::redis_utils
