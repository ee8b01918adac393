#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// A user-space SPI device, opened by bus and chip-select index. Every failure throws
// dcf::OSError naming the device file and the system's reason; nothing is retried here.
// A handle made before a fork stays usable in the child.
namespace dcf::platform {

class SpiDevice {
 public:
  virtual ~SpiDevice() = default;

  virtual void set_max_speed_hz(std::uint32_t hz) = 0;
  // The maximum clock as the device reports it.
  virtual std::uint32_t max_speed_hz() = 0;
  // SPI mode 0 to 3 (clock polarity and phase).
  virtual void set_mode(std::uint8_t mode) = 0;

  // Clocks `data` out; what comes in is dropped.
  virtual void write(std::span<const std::uint8_t> data) = 0;
  // Clocks in exactly `in.size()` bytes.
  virtual void read(std::span<std::uint8_t> in) = 0;
  // Full duplex: clocks `out` out and the same number of bytes into `in` (sizes must agree).
  virtual void transfer(std::span<const std::uint8_t> out, std::span<std::uint8_t> in) = 0;

  std::vector<std::uint8_t> read(std::size_t count);
  std::vector<std::uint8_t> transfer(std::span<const std::uint8_t> out);
};

// The process's SPI device on `bus` and chip select `device`: simulated when the environment
// variable DCF_SIM_DIR names the device simulator's folder, otherwise /dev/spidev<bus>.<device>.
std::unique_ptr<SpiDevice> open_spi_device(int bus, int device);

}  // namespace dcf::platform
