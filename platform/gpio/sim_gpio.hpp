#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/gpio/gpio_line.hpp"
#include "platform/sim/sim_protocol.hpp"

namespace dcf::platform {

// A line served by the device simulator in `dir`. Reads and writes are one request and one reply
// over the process's connection; an edge wait, which blocks, has a connection of its own.
class SimGpioLine final : public GpioLine {
 public:
  static std::unique_ptr<GpioLine> output(const std::string& dir, int line, bool initial_high);
  static std::unique_ptr<GpioLine> input(const std::string& dir, int line, GpioPull pull);
  ~SimGpioLine() override;

  bool read() override;
  void write(bool high) override;
  bool wait_falling_edge(std::chrono::nanoseconds timeout) override;
  void release() override;

 private:
  SimGpioLine(std::string dir, int line) : GpioLine(line), _dir(std::move(dir)) {}
  void request(sim::LineSetup setup, bool initial_high);
  sim::Reply call(const char* what, sim::Op op, std::uint32_t value2 = 0);
  [[noreturn]] void fail(const char* what, int err) const;

  std::string _dir;
  bool _released = false;
  int _owner_pid = 0;  // the process that requested the line; only it gives the line back
  std::atomic<std::uint64_t> _edges_seen{0};  // falling edges handed out so far
};

}  // namespace dcf::platform
