#pragma once

#include <chrono>
#include <memory>

// GPIO lines in Broadcom numbering. Every failure throws dcf::OSError naming the line and the
// system's reason; nothing is retried here. A line requested before a fork stays usable in the
// child: both processes read and drive the same line.
namespace dcf::platform {

enum class GpioPull { none, up };

// Lets another thread end a line wait at once (an eventfd). A wake that comes while nobody waits
// ends the next wait.
class GpioWaker {
 public:
  GpioWaker();
  ~GpioWaker();
  GpioWaker(const GpioWaker&) = delete;
  GpioWaker& operator=(const GpioWaker&) = delete;

  // From any thread, also from a signal handler.
  void wake() noexcept;
  // Uses up the wakes that came so far; true when there was one.
  bool take() noexcept;
  // Readable while a wake is pending.
  int fd() const { return _fd; }

 private:
  int _fd;
};

// How a level wait ended.
enum class LevelWait { reached, timed_out, woken };

class GpioLine {
 public:
  virtual ~GpioLine() = default;

  // The level: true is high.
  virtual bool read() = 0;
  // Drives an output line.
  virtual void write(bool high) = 0;
  // Waits for the next falling edge of an input line, each edge since the request counted
  // once; false when `timeout` passed without one.
  virtual bool wait_falling_edge(std::chrono::nanoseconds timeout) = 0;
  // Returns once an input line reads `high` (at once when it does already), sleeping on the
  // line's edges meanwhile: `woken` when `waker` was woken first (the wake is used up),
  // `timed_out` when `timeout` passed first. One level wait at a time per line.
  virtual LevelWait wait_for_level(bool high, std::chrono::nanoseconds timeout,
                                   GpioWaker& waker) = 0;
  // Gives the line back; later operations fail. The destructor releases it too.
  virtual void release() = 0;

  int line() const { return _line; }

 protected:
  explicit GpioLine(int line) : _line(line) {}
  const int _line;
};

// The process's lines: simulated when the environment variable DCF_SIM_DIR names the device
// simulator's folder, otherwise the board's main GPIO chip through libgpiod, with the consumer
// name "dc_faxon".
std::unique_ptr<GpioLine> request_output(int line, bool initial_high);
std::unique_ptr<GpioLine> request_input(int line, GpioPull pull);

}  // namespace dcf::platform
