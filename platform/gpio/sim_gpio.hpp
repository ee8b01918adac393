#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/gpio/gpio_line.hpp"
#include "platform/sim/sim_protocol.hpp"

namespace dcf::platform {

// A line served by the device simulator in `dir`. Reads and writes are one request and one reply
// over the process's connection; the waits, which block, have a connection of the line's own,
// kept from one wait to the next (one wait at a time per line).
class SimGpioLine final : public GpioLine {
 public:
  static std::unique_ptr<GpioLine> output(const std::string& dir, int line, bool initial_high);
  static std::unique_ptr<GpioLine> input(const std::string& dir, int line, GpioPull pull);
  ~SimGpioLine() override;

  bool read() override;
  void write(bool high) override;
  bool wait_falling_edge(std::chrono::nanoseconds timeout) override;
  LevelWait wait_for_level(bool high, std::chrono::nanoseconds timeout, GpioWaker& waker) override;
  void release() override;

 private:
  SimGpioLine(std::string dir, int line) : GpioLine(line), _dir(std::move(dir)) {}
  void request(sim::LineSetup setup, bool initial_high);
  sim::Reply call(const char* what, sim::Op op, std::uint32_t value2 = 0);
  [[noreturn]] void fail(const char* what, int err) const;
  void drop_wait_connection();
  // One wait request on the wait connection and its reply, which comes within `span` (and the
  // patience); a wake of `waker`, when given, ends the wait early and sets `woken`.
  sim::Reply wait_call(const char* what, const sim::Request& request,
                       std::chrono::milliseconds span, GpioWaker* waker, bool& woken);

  std::string _dir;
  bool _released = false;
  int _owner_pid = 0;  // the process that requested the line; only it gives the line back
  std::atomic<std::uint64_t> _edges_seen{0};  // falling edges handed out so far
  int _wait_fd = -1;  // the level wait's connection, used by one waiting thread at a time
  int _wait_pid = 0;  // the process that opened it: a forked child opens its own
};

}  // namespace dcf::platform
