#include "platform/serial/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.hpp"

namespace dcf::platform {

SerialPort::SerialPort(const std::string& path) : _path(path) {
  _fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (_fd < 0) {
    fail("could not open port", errno);
  }
  termios settings{};
  if (::tcgetattr(_fd, &settings) != 0) {
    const int err = errno;
    ::close(_fd);
    fail("could not read the settings of port", err);
  }
  ::cfmakeraw(&settings);
  settings.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS | CSIZE);
  settings.c_cflag |= CS8 | CLOCAL | CREAD;
  settings.c_iflag &= ~(IXON | IXOFF | IXANY);
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  ::cfsetispeed(&settings, B115200);
  ::cfsetospeed(&settings, B115200);
  if (::tcsetattr(_fd, TCSANOW, &settings) != 0) {
    const int err = errno;
    ::close(_fd);
    fail("could not configure port", err);
  }
}

SerialPort::~SerialPort() {
  if (_fd >= 0) {
    ::close(_fd);
  }
}

void SerialPort::discard_input() {
  if (::tcflush(_fd, TCIFLUSH) != 0) {
    fail("could not discard the input of port", errno);
  }
}

void SerialPort::write_all(std::string_view bytes) {
  write(bytes);
  drain();
}

void SerialPort::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(_fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN) {
        pollfd out{_fd, POLLOUT, 0};
        if (::poll(&out, 1, 1000) <= 0) {
          fail("write time-out on port", errno == 0 ? ETIMEDOUT : errno);
        }
        continue;
      }
      fail("could not write to port", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void SerialPort::drain() {
  if (::tcdrain(_fd) != 0) {
    fail("could not flush port", errno);
  }
}

std::size_t SerialPort::read_waiting(std::string& out) {
  std::size_t total = 0;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(_fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno != EAGAIN) {
      fail("could not read from port", errno);
    }
    return total;  // nothing more waits (or the other side is gone)
  }
}

void SerialPort::fail(const char* what, int err) const {
  throw dcf::OSError(err, std::string(what) + " " + _path + ": " + std::strerror(err));
}

}  // namespace dcf::platform
