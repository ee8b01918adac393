#include "platform/spi/spi_device.hpp"

#include "platform/sim/sim_dir.hpp"
#include "platform/spi/sim_spi.hpp"
#include "platform/spi/spidev.hpp"

namespace dcf::platform {

std::vector<std::uint8_t> SpiDevice::read(std::size_t count) {
  std::vector<std::uint8_t> in(count);
  read(std::span<std::uint8_t>(in));
  return in;
}

std::vector<std::uint8_t> SpiDevice::transfer(std::span<const std::uint8_t> out) {
  std::vector<std::uint8_t> in(out.size());
  transfer(out, in);
  return in;
}

std::unique_ptr<SpiDevice> open_spi_device(int bus, int device) {
  if (auto dir = sim::simulator_dir()) {
    return std::make_unique<SimSpiDevice>(*dir, bus, device);
  }
  return std::make_unique<Spidev>(bus, device, spidev_system_calls(), spidev_buffer_size());
}

}  // namespace dcf::platform
