#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct redisContext;

#include "platform/fork_guard.hpp"

namespace dcf::redis_utils {

// How long one exchange with a server may take: the connection, the sending of a command and
// the wait for each reply. Both servers are local, on Unix sockets, and answer the station's
// commands in well under a millisecond; a server that has been silent for a whole second is
// stalled, and the caller gets a connection error that it survives instead of waiting for ever.
// Not longer: a process's stop may pass through a few Redis calls one after another (the
// charging process's step, its return to idle, its workers' last passes, the supervisor's reboot
// check), and with the volatile server stalled the station must still stop within seconds.
inline constexpr std::chrono::milliseconds COMMAND_DEADLINE{1000};

// Opens a new connection to the server on `path`, with COMMAND_DEADLINE as its socket time-outs;
// dcf::ConnectionError when that fails.
redisContext* connect_unix(const std::string& path);

// hiredis's redisGetReply on a blocking connection (sends what is queued, then reads one reply),
// with the wait for the server's answer in poll: a quiet point for forks
// (platform/fork_gate.hpp), so that a thread waiting on a slow server does not hold a fork up.
// The reply must come within COMMAND_DEADLINE plus `extra_wait` (a blocking command's own
// time-out; none: no deadline at all); otherwise the connection is marked failed as by a socket
// time-out and REDIS_ERR is returned. The process's stop request (platform/stop_request.hpp)
// shortens only exchanges that begin after it; a command already sent is awaited within its own
// deadline, except a wait without any deadline on a thread that reads the request.
int get_reply(redisContext* ctx, void** reply,
              std::optional<std::chrono::milliseconds> extra_wait = std::chrono::milliseconds{0});

// The process id, cached and refreshed in every forked child.
inline pid_t current_pid() noexcept {
  return static_cast<pid_t>(platform::current_pid());
}

// The connections of one process to one server. Connections are opened on demand, lent to one
// command at a time and kept for reuse; there is no limit. Used in a forked child, the pool
// drops the connections it inherited (closing only the child's copies of their descriptors, so
// nothing reaches the parent's sessions) and opens fresh ones. Pools are never destroyed.
class ConnectionPool {
 public:
  explicit ConnectionPool(std::string path);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  const std::string& path() const { return _path; }

  // A connection lent for one exchange; back to the pool when it ends, unless it broke.
  class Lease {
   public:
    Lease(ConnectionPool& pool, redisContext* ctx, pid_t pid)
        : _pool(&pool), _ctx(ctx), _pid(pid) {}
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    redisContext* get() const { return _ctx; }
    redisContext* operator->() const { return _ctx; }

   private:
    ConnectionPool* _pool;
    redisContext* _ctx;
    pid_t _pid;
  };

  Lease acquire();

  // A reply that did not come within the deadline marks the server stalled for one more
  // COMMAND_DEADLINE: the commands of this process that start meanwhile fail at once, as the one
  // that waited did, instead of each waiting the whole deadline (a stop passes through several).
  void mark_stalled() noexcept;
  bool stalled() const noexcept;

 private:
  void release(redisContext* ctx, pid_t pid) noexcept;

  const std::string _path;
  std::mutex _mutex;  // guards _idle and _pid; held across fork by the fork guard
  std::vector<redisContext*> _idle;
  pid_t _pid;
  // Steady-clock nanoseconds up to which the server counts as stalled; shared by every pool of
  // this path in the process (a forked child's own and the one its parent's objects still use).
  std::atomic<int64_t>& _stalled_until;
};

}  // namespace dcf::redis_utils
