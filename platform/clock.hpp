#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace dcf::platform {

// The one source of time of the program. Everything that reads the time or sleeps goes through
// `clock()`, so that tests can put a `ManualClock` in its place.
class Clock {
 public:
  virtual ~Clock() = default;

  // Wall time.
  virtual std::chrono::system_clock::time_point system_now() = 0;
  // Steady time, for deadlines within this process.
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  // Blocks the calling thread; a negative span returns at once.
  virtual void sleep_for(std::chrono::nanoseconds span) = 0;
  // A sleep that an event ends early: waits up to `span` on the event word of a
  // `toolbox::Event` (platform/futex_event.hpp); true when the event is set.
  virtual bool wait_event(std::atomic<std::uint32_t>& event_word, std::chrono::nanoseconds span);

  // Wall time as seconds since the epoch.
  double time();
  // CLOCK_MONOTONIC in seconds: the stamp that crosses processes. On the real clock it is the
  // steady clock itself, so stamps and deadlines agree.
  double monotonic();
  void sleep(double seconds);
};

// The operating system's clocks.
class RealClock final : public Clock {
 public:
  // Throws dcf::OSError when the system's wall clock cannot be read (a time beyond what the
  // system's time type holds): never a made-up time.
  std::chrono::system_clock::time_point system_now() override;
  std::chrono::steady_clock::time_point steady_now() override;
  void sleep_for(std::chrono::nanoseconds span) override;
};

// A clock for tests: time moves only by advance(), set_time() and by sleeps, which return at once
// and are recorded. Wall and steady time move together. Thread-safe. Waits on condition
// variables and Asio timers do not go through a Clock and keep real time; a wait on an event with
// a time-out does when it is made through wait_event.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double wall_start = 1'700'000'000.0, double monotonic_start = 1000.0);
  // Ends the event waits in progress (as if their time had passed) and waits for them to leave.
  ~ManualClock() override;

  std::chrono::system_clock::time_point system_now() override;
  std::chrono::steady_clock::time_point steady_now() override;
  void sleep_for(std::chrono::nanoseconds span) override;
  // Recorded among the sleeps like one. By default it waits until advance() has moved the time
  // by `span` or the event is set, so that worker threads never move the time themselves; with
  // event waits that advance, it returns at once instead: true when the event is set (the time
  // then stays), else false after moving the time by `span` (one sleeper driving the time).
  bool wait_event(std::atomic<std::uint32_t>& event_word, std::chrono::nanoseconds span) override;
  void set_event_waits_advance(bool on);

  void advance(std::chrono::nanoseconds span);
  void advance(double seconds);
  // Moves the wall time alone, as a change of the system clock would.
  void set_time(double wall_seconds);
  // The spans of every sleep so far, in seconds, in order.
  std::vector<double> sleeps() const;
  void clear_sleeps();
  // Runs `hook` in the sleeping thread after each recorded sleep or event wait (outside the
  // clock's lock): a test holds a worker there at a moment of its choice. Empty: none.
  void on_sleep(std::function<void()> hook);

 private:
  mutable std::mutex _mutex;  // guards all members below
  std::chrono::system_clock::time_point _wall;
  std::chrono::steady_clock::time_point _steady;
  std::vector<double> _sleeps;
  std::function<void()> _on_sleep;
  bool _event_waits_advance = false;
  std::atomic<int> _waiters{0};       // threads inside wait_event
  std::atomic<bool> _closing{false};  // set by the destructor
};

// The process-wide current clock: a RealClock unless a test set another.
Clock& clock();
// Makes `replacement` the current clock; nullptr restores the real one. The caller keeps the
// clock alive while it is current.
void set_clock(Clock* replacement);

// Sets a clock for the life of a scope and restores the previous one.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& replacement);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* _previous;
};

}  // namespace dcf::platform
