#pragma once

#include <string>
#include <string_view>

// A serial port through termios, as the modem's AT port is used: opened for one exchange and
// closed again. Every failure throws dcf::OSError naming the port and the system's reason.
namespace dcf::platform {

class SerialPort {
 public:
  // Opens `path` without making it the controlling terminal, with reads that never block, and
  // sets 115200 baud, 8 data bits, no parity, one stop bit, no flow control, raw bytes.
  explicit SerialPort(const std::string& path);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Discards what waits in the input buffer.
  void discard_input();
  // Writes all of `bytes` and waits until they have been sent: write, then drain.
  void write_all(std::string_view bytes);
  // Hands all of `bytes` to the port's output.
  void write(std::string_view bytes);
  // Waits until what was handed to the output has been sent.
  void drain();
  // Appends every byte waiting to `out`; the number of bytes appended (none when nothing waits).
  std::size_t read_waiting(std::string& out);
  // The descriptor, for polls.
  int fd() const { return _fd; }
  const std::string& path() const { return _path; }

 private:
  [[noreturn]] void fail(const char* what, int err) const;

  std::string _path;
  int _fd = -1;
};

}  // namespace dcf::platform
