#pragma once

#include <chrono>
#include <memory>

// GPIO lines in Broadcom numbering. Every failure throws dcf::OSError naming the line and the
// system's reason; nothing is retried here. A line requested before a fork stays usable in the
// child: both processes read and drive the same line.
namespace dcf::platform {

enum class GpioPull { none, up };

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
