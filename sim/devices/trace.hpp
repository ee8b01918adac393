#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

// The simulator's trace: one line per event, written and flushed at once, in the order in which
// the simulator handled the events:
//
//   <stamp> <device> <event> [<argument>...]
//
// <stamp> is CLOCK_MONOTONIC in seconds with six decimals; <device> is "spi<bus>.<cs>" or
// "gpio<line>". Bytes are lower-case hex without separators, "-" for none.
//   spi0.0 open | speed <hz> | mode <m>
//   spi0.0 write <bytes out> | read <bytes in> | xfer <bytes out> <bytes in>
//   gpio8 request output <level> | request input | request input-pull-up | release
//   gpio2 write <level>        the program drove the line
//   gpio26 model <level>       a model drove one of its lines
//   gpio25 drive <level>       the control interface drove the line | undrive
namespace dcf::sim {

class Trace {
 public:
  ~Trace();

  // Starts writing to `path` (appending); an open trace is closed first. Throws std::runtime_error
  // when the file cannot be opened.
  void start(const std::string& path);
  void stop();
  bool on() const { return _on.load(std::memory_order_relaxed); }

  void spi(int bus, int device, std::string_view event, std::span<const std::uint8_t> bytes,
           std::span<const std::uint8_t> more = {}, bool two = false);
  void event(std::string_view device, std::string_view event, std::string_view argument = {});

 private:
  void write_line(const std::string& line);

  std::mutex _mutex;  // guards _file and the order of lines
  std::FILE* _file = nullptr;
  std::atomic<bool> _on{false};  // lets callers skip formatting while the trace is off
};

// Bytes as lower-case hex without separators, "-" for none.
std::string hex_bytes(std::span<const std::uint8_t> bytes);
// CLOCK_MONOTONIC now, in seconds with six decimals: the trace's stamp.
std::string monotonic_stamp();

}  // namespace dcf::sim
