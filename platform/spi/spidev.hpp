#pragma once

#include <cstddef>
#include <string>

#include "platform/spi/spi_device.hpp"

namespace dcf::platform {

// The system calls that the spidev backend makes, as a seam for tests.
class SpidevSystemCalls {
 public:
  virtual ~SpidevSystemCalls() = default;
  // As open(2), ioctl(2) and close(2): -1 with errno set on failure.
  virtual int open(const char* path, int flags) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual int close(int fd) = 0;
};

// The operating system's calls.
SpidevSystemCalls& spidev_system_calls();

// The spidev driver's buffer size (its module parameter "bufsiz"), 4096 when it cannot be read.
std::size_t spidev_buffer_size(const char* parameter_file = "/sys/module/spidev/parameters/bufsiz");

// An SPI device on the kernel's spidev device file, driven by the spidev ioctls. A transfer
// longer than the driver's buffer goes out as consecutive pieces of at most that size; a
// chip-select line that the caller drives itself stays low across them.
class Spidev final : public SpiDevice {
 public:
  Spidev(int bus, int device, SpidevSystemCalls& calls, std::size_t buffer_size);
  ~Spidev() override;
  Spidev(const Spidev&) = delete;
  Spidev& operator=(const Spidev&) = delete;

  void set_max_speed_hz(std::uint32_t hz) override;
  std::uint32_t max_speed_hz() override;
  void set_mode(std::uint8_t mode) override;
  void write(std::span<const std::uint8_t> data) override;
  void read(std::span<std::uint8_t> in) override;
  void transfer(std::span<const std::uint8_t> out, std::span<std::uint8_t> in) override;
  using SpiDevice::read;
  using SpiDevice::transfer;

  const std::string& path() const { return _path; }

 private:
  // One or more spidev messages of one transfer each; either pointer may be null.
  void run(const std::uint8_t* out, std::uint8_t* in, std::size_t length);
  [[noreturn]] void fail(const char* what, int err) const;

  SpidevSystemCalls& _calls;
  std::string _path;
  std::size_t _buffer_size;
  int _fd = -1;
};

}  // namespace dcf::platform
