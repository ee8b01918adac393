#include "platform/spi/spidev.hpp"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/errors.hpp"
#include "platform/sim/sim_protocol.hpp"

namespace dcf::platform {
namespace {

class OsCalls final : public SpidevSystemCalls {
 public:
  int open(const char* path, int flags) override { return ::open(path, flags); }
  int ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
  int close(int fd) override { return ::close(fd); }
};

OsCalls os_calls;

}  // namespace

SpidevSystemCalls& spidev_system_calls() {
  return os_calls;
}

std::size_t spidev_buffer_size(const char* parameter_file) {
  std::ifstream in(parameter_file);
  std::size_t size = 0;
  if (in >> size && size > 0) {
    return size;
  }
  return 4096;
}

Spidev::Spidev(int bus, int device, SpidevSystemCalls& calls, std::size_t buffer_size)
    : _calls(calls),
      _path(sim::spi_device_path(bus, device)),
      _buffer_size(std::max<std::size_t>(buffer_size, 1)) {
  _fd = _calls.open(_path.c_str(), O_RDWR | O_CLOEXEC);
  if (_fd < 0) {
    fail("cannot open", errno);
  }
}

Spidev::~Spidev() {
  if (_fd >= 0) {
    _calls.close(_fd);
  }
}

void Spidev::fail(const char* what, int err) const {
  throw dcf::OSError(err, "SPI device " + _path + ": " + what + ": " + std::strerror(err));
}

void Spidev::set_max_speed_hz(std::uint32_t hz) {
  if (_calls.ioctl(_fd, SPI_IOC_WR_MAX_SPEED_HZ, &hz) < 0) {
    fail("cannot set the maximum clock", errno);
  }
}

std::uint32_t Spidev::max_speed_hz() {
  std::uint32_t hz = 0;
  if (_calls.ioctl(_fd, SPI_IOC_RD_MAX_SPEED_HZ, &hz) < 0) {
    fail("cannot read the maximum clock", errno);
  }
  return hz;
}

void Spidev::set_mode(std::uint8_t mode) {
  if (mode > 3) {
    fail("cannot set the mode", EINVAL);
  }
  if (_calls.ioctl(_fd, SPI_IOC_WR_MODE, &mode) < 0) {
    fail("cannot set the mode", errno);
  }
}

void Spidev::write(std::span<const std::uint8_t> data) {
  run(data.data(), nullptr, data.size());
}

void Spidev::read(std::span<std::uint8_t> in) {
  run(nullptr, in.data(), in.size());
}

void Spidev::transfer(std::span<const std::uint8_t> out, std::span<std::uint8_t> in) {
  if (out.size() != in.size()) {
    fail("transfer failed", EINVAL);
  }
  run(out.data(), in.data(), out.size());
}

void Spidev::run(const std::uint8_t* out, std::uint8_t* in, std::size_t length) {
  // The driver refuses a message longer than its buffer, so a long transfer is split.
  std::size_t done = 0;
  do {
    const std::size_t piece = std::min(length - done, _buffer_size);
    spi_ioc_transfer t{};
    t.tx_buf = out ? reinterpret_cast<std::uintptr_t>(out + done) : 0;
    t.rx_buf = in ? reinterpret_cast<std::uintptr_t>(in + done) : 0;
    t.len = static_cast<std::uint32_t>(piece);
    if (piece > 0 && _calls.ioctl(_fd, SPI_IOC_MESSAGE(1), &t) < 0) {
      fail("transfer failed", errno);
    }
    done += piece;
  } while (done < length);
}

}  // namespace dcf::platform
