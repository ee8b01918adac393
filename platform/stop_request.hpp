#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

// The process's stop request: raised by the handler of its stop signal (async-signal-safe), so
// that the thread that runs the stop sequence reads the stop at once, wherever it waits. Only
// the threads that take part read it (a Reader on their stack): the workers of the process go on
// until the stop sequence ends them, and the sequence itself runs with its reader put aside, so
// that its own exchanges are not broken off.
namespace dcf::platform::stop_request {

// Raises the request; safe in a signal handler.
void raise() noexcept;
bool raised() noexcept;
// Seconds since the request was first raised, on CLOCK_MONOTONIC; 0 while it is not: a stop's
// patience counts from the signal's arrival, not from when a busy thread takes it.
double raised_for() noexcept;
// A forked child starts without its parent's request.
void clear() noexcept;

// While it lives, the calling thread reads the request (`reads` true) or not (false), with a
// `grace` for the answers of its exchanges (see grace()); the thread's previous choice comes back
// at its end.
class Reader {
 public:
  explicit Reader(bool reads = true, std::chrono::milliseconds grace = {}) noexcept;
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

 private:
  bool _before;
  std::chrono::milliseconds _grace_before;
};

// The calling thread reads the request.
bool reads() noexcept;
// The deadline of an exchange with a server that the calling thread begins once the request is
// raised (a time-out when it passes): a server that answers at once still takes the stop's last
// records, a stalled one does not hold the stop. Without a grace (zero) such an exchange fails
// before its command leaves. An exchange sent before the request keeps its own deadline.
std::chrono::milliseconds grace() noexcept;
// For the threads of the process that do not read the request (no Reader, or one put aside):
// once the request is raised, an exchange with a server that begins waits at most `bound` for its
// answer. A server that answers still takes the stop's own records; a stalled one holds the stop
// no longer than the bound. An exchange sent before the request keeps its own deadline: the
// server may have applied it. Zero, the default, leaves their exchanges to their own deadlines.
void bound_exchanges(std::chrono::milliseconds bound) noexcept;
// The bound that the station's processes set.
inline constexpr std::chrono::milliseconds STOP_EXCHANGE_BOUND{200};
// The bound of the calling thread's exchanges once the request is raised; zero for none (a
// thread that reads the request follows its Reader instead).
std::chrono::milliseconds exchange_bound() noexcept;
// The request is raised and the calling thread reads it.
bool interrupts() noexcept;
// Sleeps `span` on the program's clock, ended early when the request interrupts the calling
// thread: true then (at once when it already does), false after the whole span. On the real clock
// it waits on the request; on a test's clock it is the clock's sleep.
bool sleep_for(std::chrono::nanoseconds span);
bool sleep(double seconds);
// Waits like futex_event::wait on `word` (platform/futex_event.hpp), and ends as well when the
// request interrupts the calling thread: true then too (interrupts() tells the two apart).
bool wait_event(std::atomic<std::uint32_t>& word, bool shared,
                std::optional<std::chrono::nanoseconds> timeout);

}  // namespace dcf::platform::stop_request
