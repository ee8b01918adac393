/*
 * Passes lines between processes through a byte ring in shared memory, each stored as a length
 * word followed by its text. Writers append at the tail and return at once, with or without room;
 * the reader takes from the head and sleeps on the futex event only after finding the ring empty.
 * Both sides work on the ring under its mutex, held through Locked. A wake-up may find the ring
 * empty again, so the reader looks at the count afresh after each one.
 */
#include "log/log_queue.hpp"

#include <errno.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "platform/futex_event.hpp"
#include "platform/stop_request.hpp"

namespace dcf::log {

// Sits at the start of the mapping, with the text space right behind it. Positions are offsets
// into data[]. Head equals tail both when the ring is empty and when its bytes are all used, so
// count and used tell the two apart.
struct LogQueue::Ring {
  pthread_mutex_t mutex;
  // The reader's wake-up: a futex event (a reader killed while it waits leaves nothing behind).
  std::atomic<std::uint32_t> readable;
  std::size_t capacity;  // lines
  std::size_t bytes;     // size of data[]
  std::size_t count;     // lines waiting
  std::size_t used;      // bytes waiting, length words included
  std::size_t head;      // offset of the oldest line
  std::size_t tail;      // offset of the next line
  char data[];
};

namespace {

// Pthread calls return their error code instead of setting errno, so the code itself goes into the
// exception.
void check(int rc, const char* what) {
  if (rc != 0) {
    throw std::system_error(rc, std::generic_category(), what);
  }
}

// Copies n bytes in from offset `at`, going on at the start when the end is reached. With 10
// bytes, at 8 and n 5, two bytes go to 8 and 9 and three to 0 to 2. Needs at < bytes and n <=
// bytes.
void copy_in(char* data, std::size_t bytes, std::size_t at, const void* src, std::size_t n) {
  std::size_t first = std::min(n, bytes - at);
  std::memcpy(data + at, src, first);
  std::memcpy(data, static_cast<const char*>(src) + first, n - first);
}

void copy_out(const char* data, std::size_t bytes, std::size_t at, void* dst, std::size_t n) {
  std::size_t first = std::min(n, bytes - at);
  std::memcpy(dst, data + at, first);
  std::memcpy(static_cast<char*>(dst) + first, data, n - first);
}

}  // namespace

// Holds the ring's mutex; takes over a mutex whose holder died.
class LogQueue::Locked {
 public:
  explicit Locked(Ring& ring) : _ring(ring) {
    // With EOWNERDEAD the lock is held as well; unlocking it without marking it consistent would
    // make the mutex unusable for every process.
    if (::pthread_mutex_lock(&_ring.mutex) == EOWNERDEAD) {
      ::pthread_mutex_consistent(&_ring.mutex);
    }
  }
  ~Locked() { ::pthread_mutex_unlock(&_ring.mutex); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Ring& _ring;
};

LogQueue::LogQueue(std::size_t capacity, std::size_t bytes) {
  _mapped = sizeof(Ring) + bytes;
  void* mem = ::mmap(nullptr, _mapped, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    throw std::system_error(errno, std::generic_category(), "log queue: mmap");
  }
  _ring = new (mem) Ring;
  _ring->capacity = capacity;
  _ring->bytes = bytes;
  _ring->count = _ring->used = _ring->head = _ring->tail = 0;

  pthread_mutexattr_t ma;
  check(::pthread_mutexattr_init(&ma), "log queue: mutexattr");
  // The mutex is locked from several processes, which a default one does not support.
  check(::pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED), "log queue: pshared");
  // Without this, a process killed while holding the lock would block all the others for good.
  check(::pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST), "log queue: robust");
  check(::pthread_mutex_init(&_ring->mutex, &ma), "log queue: mutex");
  ::pthread_mutexattr_destroy(&ma);

  _ring->readable.store(0, std::memory_order_relaxed);
}

LogQueue::~LogQueue() {
  ::munmap(_ring, _mapped);
}

std::size_t LogQueue::max_line() const {
  return _ring->bytes / 4;
}

bool LogQueue::put_nowait(std::string_view line) noexcept {
  if (line.size() > max_line()) {
    line = line.substr(0, max_line());
  }
  auto len = static_cast<uint32_t>(line.size());
  std::size_t need = sizeof len + len;
  bool was_empty = false;
  {
    Locked lock(*_ring);
    // Either limit refuses the line whole. The length word counts too: a 100-byte line needs 104
    // bytes.
    if (_ring->count >= _ring->capacity || _ring->used + need > _ring->bytes) {
      return false;
    }
    copy_in(_ring->data, _ring->bytes, _ring->tail, &len, sizeof len);
    // The length word itself may straddle the end: with 1000 bytes and the tail at 998 it fills
    // 998, 999, 0 and 1, and the text starts at 2.
    copy_in(_ring->data, _ring->bytes, (_ring->tail + sizeof len) % _ring->bytes, line.data(), len);
    // Moved only after the bytes are in place: a writer that dies while copying leaves the waiting
    // lines as they were.
    _ring->tail = (_ring->tail + need) % _ring->bytes;
    _ring->used += need;
    was_empty = _ring->count++ == 0;
  }
  // The one reader waits only for an empty queue: a wake-up per burst, not per line.
  if (was_empty) {
    platform::futex_event::set(_ring->readable, true);
  }
  return true;
}

// Needs the lock held by the caller; `out` is left untouched when the ring is empty.
bool LogQueue::take_locked(std::string& out) {
  if (_ring->count == 0) {
    return false;
  }
  uint32_t len = 0;
  copy_out(_ring->data, _ring->bytes, _ring->head, &len, sizeof len);
  out.resize(len);
  copy_out(_ring->data, _ring->bytes, (_ring->head + sizeof len) % _ring->bytes, out.data(), len);
  _ring->head = (_ring->head + sizeof len + len) % _ring->bytes;
  _ring->used -= sizeof len + len;
  --_ring->count;
  return true;
}

template <typename Take>
bool LogQueue::take_when_there(const std::optional<std::chrono::nanoseconds>& timeout, Take take) {
  using Steady = std::chrono::steady_clock;
  // One fixed deadline, so repeated wake-ups do not lengthen the wait. The cap of a year keeps a
  // huge timeout from overflowing the sum.
  const std::optional<Steady::time_point> deadline =
      timeout ? std::optional(Steady::now() + std::min(*timeout, std::chrono::nanoseconds(
                                                                     std::chrono::hours(24 * 365))))
              : std::nullopt;
  for (;;) {
    {
      Locked lock(*_ring);
      if (_ring->count > 0) {
        take();
        return true;
      }
      // Cleared under the lock: a line put from now on sets it again.
      platform::futex_event::clear(_ring->readable);
    }
    const std::optional<std::chrono::nanoseconds> left =
        deadline ? std::optional(*deadline - Steady::now()) : std::nullopt;
    // A reader of the stop request (the writer's loop) ends its wait at the request.
    if (!platform::stop_request::wait_event(_ring->readable, true, left) ||
        platform::stop_request::interrupts()) {
      // Returns without another look at the ring: a line put at this moment waits for the next
      // call.
      return false;
    }
  }
}

bool LogQueue::get(std::string& out, std::optional<std::chrono::nanoseconds> timeout) {
  // The result can be ignored, as this runs only with a line waiting and the lock held.
  return take_when_there(timeout, [&] { take_locked(out); });
}

std::size_t LogQueue::get_all(std::vector<std::string>& out,
                              std::optional<std::chrono::nanoseconds> timeout) {
  std::size_t n = 0;
  take_when_there(timeout, [&] {
    // Stops when the ring is empty, so the next put finds it so and sets the event again.
    for (std::string line; take_locked(line); ++n) {
      out.push_back(std::move(line));
    }
  });
  return n;
}

// Leaves the event alone even after the last line; a waiting reader clears it before it sleeps.
bool LogQueue::get_nowait(std::string& out) {
  Locked lock(*_ring);
  return take_locked(out);
}

std::size_t LogQueue::size() const {
  Locked lock(*_ring);
  return _ring->count;
}

std::size_t LogQueue::capacity() const {
  // Read without the lock, as it does not change after construction.
  return _ring->capacity;
}

}  // namespace dcf::log
