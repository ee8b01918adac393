#include "redis_utils/lock.hpp"

#include <hiredis/hiredis.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "platform/fork_gate.hpp"
#include "redis_utils/client.hpp"
#include "redis_utils/errors.hpp"
#include "redis_utils/value_text.hpp"

namespace dcf::redis_utils {
namespace {

// Deletes the key only while it carries the releasing holder's mark.
constexpr std::string_view kReleaseScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) "
    "else return 0 end";

// Unique across the processes and threads of the machine: the process id and a per-thread
// counter, with random bits so that a mark never repeats across restarts.
std::string make_token() {
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   std::hash<std::thread::id>{}(std::this_thread::get_id())};
  thread_local uint64_t counter = 0;
  char buf[80];
  const int n = std::snprintf(
      buf, sizeof(buf), "%d-%zx-%llx-%016llx", static_cast<int>(current_pid()),
      std::hash<std::thread::id>{}(std::this_thread::get_id()),
      static_cast<unsigned long long>(++counter), static_cast<unsigned long long>(rng()));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

struct Lock::State {
  ConnectionPool* pool;
  std::string name;
  LockOptions options;
  std::mutex mutex;  // guards the ownership marks below
  std::unordered_map<std::thread::id, std::string> thread_marks;
  std::optional<std::string> shared_mark;

  std::optional<std::string> take_mark() {
    std::lock_guard guard(mutex);
    std::optional<std::string> mark;
    if (options.thread_local_) {
      auto it = thread_marks.find(std::this_thread::get_id());
      if (it != thread_marks.end()) {
        mark = std::move(it->second);
        thread_marks.erase(it);
      }
    } else {
      mark.swap(shared_mark);
    }
    return mark;
  }

  void keep_mark(std::string mark) {
    std::lock_guard guard(mutex);
    if (options.thread_local_) {
      thread_marks[std::this_thread::get_id()] = std::move(mark);
    } else {
      shared_mark = std::move(mark);
    }
  }
};

Lock::Lock(ConnectionPool& pool, std::string name, LockOptions options)
    : _state(std::make_unique<State>()) {
  _state->pool = &pool;
  _state->name = std::move(name);
  _state->options = options;
}

Lock::Lock(Lock&&) noexcept = default;
Lock& Lock::operator=(Lock&&) noexcept = default;
Lock::~Lock() = default;

const std::string& Lock::name() const {
  return _state->name;
}

bool Lock::acquire() {
  using Clock = std::chrono::steady_clock;
  const LockOptions& opt = _state->options;
  const Client client(*_state->pool);
  std::string mark = make_token();
  std::optional<NumberText> px;
  if (opt.timeout) {
    px.emplace(static_cast<int64_t>(std::llround(*opt.timeout * 1000.0)));
  }
  std::optional<Clock::time_point> give_up;
  if (opt.blocking_timeout) {
    give_up = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(*opt.blocking_timeout));
  }
  const std::string_view name = _state->name;
  while (true) {
    ReplyPtr r = px ? client.command({"SET", name, mark, "NX", "PX", px->view()})
                    : client.command({"SET", name, mark, "NX"});
    if (r->type != REDIS_REPLY_NIL) {
      _state->keep_mark(std::move(mark));
      return true;
    }
    if (!opt.blocking) {
      return false;
    }
    if (give_up && Clock::now() > *give_up) {
      return false;
    }
    const platform::ForkQuiet quiet;
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.sleep));
  }
}

void Lock::release() {
  std::optional<std::string> mark = _state->take_mark();
  if (!mark) {
    throw LockError("Cannot release an unlocked lock");
  }
  const Client client(*_state->pool);
  ReplyPtr r = client.command({"EVAL", kReleaseScript, "1", _state->name, *mark});
  if (r->integer == 0) {
    throw LockNotOwnedError("Cannot release a lock that's no longer owned");
  }
}

void Lock::lock() {
  if (!acquire()) {
    throw LockError("Unable to acquire lock within the time specified");
  }
}

LockGuard::~LockGuard() noexcept(false) {
  if (std::uncaught_exceptions() > _exceptions) {
    // Already leaving by an error: that one reaches the caller.
    try {
      _lock.release();
    } catch (...) {
    }
    return;
  }
  _lock.release();
}

}  // namespace dcf::redis_utils
