#include "toolbox/shared_arena.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/futex_event.hpp"
#include "toolbox/errors.hpp"

namespace dcf::toolbox {
namespace {

constexpr std::size_t kArenaSize = std::size_t{16} << 20;
constexpr std::size_t kNameSlot = 96;  // bytes, with the terminating NUL
constexpr std::size_t kTableSlots = 2048;
constexpr std::size_t kObjectAlign = 64;  // one cache line: hot locks do not share lines
constexpr std::size_t kMaxAlign = 4096;

enum Kind : std::uint32_t { kFree = 0, kMutex = 1, kEvent = 2, kBlock = 3 };

const char* kind_name(std::uint32_t kind) {
  switch (kind) {
    case kMutex:
      return "mutex";
    case kEvent:
      return "event";
    default:
      return "block";
  }
}

struct Entry {
  char name[kNameSlot];
  std::uint64_t offset;
  std::uint64_t size;
  std::uint32_t align;
  std::uint32_t kind;  // written last: a slot is taken once its kind is set
};

[[noreturn]] void throw_os(int err, const std::string& what) {
  throw dcf::OSError(err, what + ": " + std::strerror(err));
}

void check(int rc, const char* what) {
  if (rc != 0) {
    throw_os(rc, what);
  }
}

void init_robust_mutex(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  check(::pthread_mutexattr_init(&attr), "pthread_mutexattr_init");
  check(::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED),
        "pthread_mutexattr_setpshared");
  check(::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST), "pthread_mutexattr_setrobust");
  int rc = ::pthread_mutex_init(m, &attr);
  ::pthread_mutexattr_destroy(&attr);
  check(rc, "pthread_mutex_init");
}

// Turns the result of a lock call into "taken" (a dead holder's lock is taken over) or "busy".
bool taken(pthread_mutex_t* m, int rc, const char* what) {
  if (rc == 0) {
    return true;
  }
  if (rc == EOWNERDEAD) {
    ::pthread_mutex_consistent(m);
    return true;
  }
  if (rc == EBUSY || rc == ETIMEDOUT) {
    return false;
  }
  throw_os(rc, what);
}

void lock_robust(pthread_mutex_t* m) {
  taken(m, ::pthread_mutex_lock(m), "pthread_mutex_lock");
}

timespec monotonic_deadline(std::chrono::nanoseconds timeout) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  if (timeout.count() < 0) {
    timeout = std::chrono::nanoseconds(0);
  }
  constexpr std::int64_t kBillion = 1'000'000'000;
  constexpr std::int64_t kYearNs = std::int64_t{365} * 86400 * kBillion;
  // Far deadlines are capped at a year instead of overflowing the time type.
  const std::int64_t ns = std::min<std::int64_t>(timeout.count(), kYearNs);
  timespec at{};
  at.tv_sec = now.tv_sec + static_cast<time_t>(ns / kBillion);
  at.tv_nsec = now.tv_nsec + static_cast<long>(ns % kBillion);
  if (at.tv_nsec >= kBillion) {
    at.tv_sec += 1;
    at.tv_nsec -= kBillion;
  }
  return at;
}

std::uint32_t fnv1a(std::string_view text) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h = (h ^ c) * 16777619u;
  }
  return h;
}

class TableLock {
 public:
  explicit TableLock(pthread_mutex_t* m) : _m(m) { lock_robust(_m); }
  ~TableLock() { ::pthread_mutex_unlock(_m); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  pthread_mutex_t* _m;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// IpcMutex

void IpcMutex::init() {
  init_robust_mutex(&_mutex);
}

void IpcMutex::lock() {
  lock_robust(&_mutex);
}

bool IpcMutex::try_lock() {
  return taken(&_mutex, ::pthread_mutex_trylock(&_mutex), "pthread_mutex_trylock");
}

bool IpcMutex::try_lock_for(std::chrono::nanoseconds timeout) {
  const timespec at = monotonic_deadline(timeout);
  return taken(&_mutex, ::pthread_mutex_clocklock(&_mutex, CLOCK_MONOTONIC, &at),
               "pthread_mutex_clocklock");
}

void IpcMutex::unlock() {
  ::pthread_mutex_unlock(&_mutex);
}

// ---------------------------------------------------------------------------------------------
// IpcEvent

void IpcEvent::init() {
  _word.store(0, std::memory_order_relaxed);
}

void IpcEvent::set() {
  platform::futex_event::set(_word, true);
}

void IpcEvent::clear() {
  platform::futex_event::clear(_word);
}

bool IpcEvent::is_set() const {
  return platform::futex_event::is_set(_word);
}

bool IpcEvent::wait(std::optional<std::chrono::nanoseconds> timeout) {
  return platform::futex_event::wait(_word, true, timeout);
}

// ---------------------------------------------------------------------------------------------
// SharedArena

struct SharedArena::Header {
  pthread_mutex_t table_mutex;  // guards everything below
  std::uint64_t used;           // bytes handed out from the start of the mapping
  std::uint64_t entries_used;
  Entry entries[kTableSlots];
};

SharedArena& SharedArena::instance() {
  static SharedArena* arena = new SharedArena();  // never unmapped: children share it to the end
  return *arena;
}

namespace {
// Mapped before main, while the process has one thread: no fork finds it half made.
[[maybe_unused]] SharedArena& kEarlyArena = SharedArena::instance();
}  // namespace

SharedArena::SharedArena() : _header(nullptr), _size(kArenaSize) {
  void* base = ::mmap(nullptr, _size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    throw_os(errno, "cannot map the shared arena");
  }
  _header = static_cast<Header*>(base);
  init_robust_mutex(&_header->table_mutex);
  _header->used = sizeof(Header);
}

void* SharedArena::allocate(std::string_view name, std::uint32_t kind, std::size_t bytes,
                            std::size_t align, bool* created) {
  if (align == 0 || (align & (align - 1)) != 0 || align > kMaxAlign) {
    throw dcf::ValueError("shared arena alignment must be a power of two up to 4096, not " +
                          std::to_string(align));
  }
  if (name.size() >= kNameSlot) {
    throw dcf::ValueError("shared arena name longer than " + std::to_string(kNameSlot - 1) +
                          " bytes: " + std::string(name));
  }
  if (name.find('\0') != std::string_view::npos) {
    throw dcf::ValueError("shared arena name contains a NUL byte");
  }
  auto* base = reinterpret_cast<char*>(_header);
  TableLock lock(&_header->table_mutex);

  Entry* slot = nullptr;
  if (!name.empty()) {
    for (std::size_t i = fnv1a(name) % kTableSlots, probes = 0; probes < kTableSlots;
         i = (i + 1) % kTableSlots, ++probes) {
      Entry& e = _header->entries[i];
      if (e.kind == kFree) {
        slot = &e;
        break;
      }
      if (name == e.name) {
        if (e.kind != kind) {
          throw dcf::TypeError("shared arena name '" + std::string(name) + "' is a " +
                               kind_name(e.kind) + ", not a " + kind_name(kind));
        }
        if (bytes > e.size || e.offset % align != 0) {
          throw dcf::ValueError("shared arena block '" + std::string(name) + "' has " +
                                std::to_string(e.size) + " bytes aligned to " +
                                std::to_string(e.align) + ", not " + std::to_string(bytes) +
                                " aligned to " + std::to_string(align));
        }
        if (created) {
          *created = false;
        }
        return base + e.offset;
      }
    }
    if (slot == nullptr || _header->entries_used + 1 >= kTableSlots) {
      throw dcf::RuntimeError("shared arena exhausted");
    }
  }

  const std::uint64_t offset = (_header->used + align - 1) & ~std::uint64_t{align - 1};
  if (offset > _size || bytes > _size - offset) {
    throw dcf::RuntimeError("shared arena exhausted");
  }
  void* object = base + offset;
  // Fresh pages of the mapping are zero, and nothing is ever freed: the block is zeroed.
  if (kind == kMutex) {
    static_cast<IpcMutex*>(object)->init();
  } else if (kind == kEvent) {
    static_cast<IpcEvent*>(object)->init();
  }
  _header->used = offset + bytes;
  if (slot != nullptr) {
    std::memcpy(slot->name, name.data(), name.size());
    slot->name[name.size()] = '\0';
    slot->offset = offset;
    slot->size = bytes;
    slot->align = static_cast<std::uint32_t>(align);
    slot->kind = kind;
    ++_header->entries_used;
  }
  if (created) {
    *created = true;
  }
  return object;
}

IpcMutex& SharedArena::mutex(std::string_view name) {
  if (name.empty()) {
    throw dcf::ValueError("shared arena name is empty");
  }
  return *static_cast<IpcMutex*>(allocate(name, kMutex, sizeof(IpcMutex), kObjectAlign, nullptr));
}

IpcEvent& SharedArena::event(std::string_view name) {
  if (name.empty()) {
    throw dcf::ValueError("shared arena name is empty");
  }
  return *static_cast<IpcEvent*>(allocate(name, kEvent, sizeof(IpcEvent), kObjectAlign, nullptr));
}

void* SharedArena::block(std::string_view name, std::size_t bytes, std::size_t align,
                         bool* created) {
  if (name.empty()) {
    throw dcf::ValueError("shared arena name is empty");
  }
  return allocate(name, kBlock, bytes, align, created);
}

IpcMutex& SharedArena::new_mutex() {
  return *static_cast<IpcMutex*>(allocate({}, kMutex, sizeof(IpcMutex), kObjectAlign, nullptr));
}

}  // namespace dcf::toolbox
