#pragma once

#include <string>

#include "platform/sim/sim_protocol.hpp"
#include "platform/spi/spi_device.hpp"

namespace dcf::platform {

// An SPI device served by the device simulator in `dir`: each operation is one request and one
// reply over the process's connection. Opening fails as a missing device file does (ENOENT)
// when the simulator is absent or simulates no such device.
class SimSpiDevice final : public SpiDevice {
 public:
  SimSpiDevice(std::string dir, int bus, int device);

  void set_max_speed_hz(std::uint32_t hz) override;
  std::uint32_t max_speed_hz() override;
  void set_mode(std::uint8_t mode) override;
  void write(std::span<const std::uint8_t> data) override;
  void read(std::span<std::uint8_t> in) override;
  void transfer(std::span<const std::uint8_t> out, std::span<std::uint8_t> in) override;
  using SpiDevice::read;
  using SpiDevice::transfer;

 private:
  sim::Request request(sim::Op op, std::uint32_t value = 0) const;
  // Runs one call; a failure throws dcf::OSError with `what`.
  sim::Reply call(const char* what, const sim::Request& request,
                  std::span<const std::uint8_t> out = {}, std::span<std::uint8_t> in = {});

  std::string _dir;
  std::string _path;
  std::uint8_t _bus;
  std::uint8_t _device;
};

}  // namespace dcf::platform
