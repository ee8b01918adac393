#include "platform/spi/sim_spi.hpp"

#include <cerrno>

#include "platform/errors.hpp"
#include "platform/sim/sim_client.hpp"

namespace dcf::platform {

SimSpiDevice::SimSpiDevice(std::string dir, int bus, int device)
    : _dir(std::move(dir)),
      _path(sim::spi_device_path(bus, device)),
      _bus(static_cast<std::uint8_t>(bus)),
      _device(static_cast<std::uint8_t>(device)) {
  sim::Reply reply{};
  int err = (bus < 0 || bus > 255 || device < 0 || device > 255)
                ? ENOENT
                : sim::process_connection().call(_dir, request(sim::Op::spi_open), {}, reply);
  if (err != 0) {
    // No simulator, or none of its models has this device: as if the device file were missing.
    throw dcf::OSError(ENOENT, "SPI device " + _path + ": cannot open: " + sim::error_text(ENOENT));
  }
}

sim::Request SimSpiDevice::request(sim::Op op, std::uint32_t value) const {
  return sim::Request{op, _bus, _device, 0, value, 0, 0, 0};
}

sim::Reply SimSpiDevice::call(const char* what, const sim::Request& request,
                              std::span<const std::uint8_t> out, std::span<std::uint8_t> in) {
  sim::Reply reply{};
  std::size_t received = 0;
  int err = sim::process_connection().call(_dir, request, out, reply, in, &received);
  if (err == 0 && received != in.size()) {
    err = EPROTO;
  }
  if (err != 0) {
    throw dcf::OSError(err, "SPI device " + _path + ": " + what + ": " + sim::error_text(err));
  }
  return reply;
}

void SimSpiDevice::set_max_speed_hz(std::uint32_t hz) {
  call("cannot set the maximum clock", request(sim::Op::spi_set_speed, hz));
}

std::uint32_t SimSpiDevice::max_speed_hz() {
  return call("cannot read the maximum clock", request(sim::Op::spi_get_speed)).value;
}

void SimSpiDevice::set_mode(std::uint8_t mode) {
  if (mode > 3) {
    throw dcf::OSError(EINVAL,
                       "SPI device " + _path + ": cannot set the mode: " + sim::error_text(EINVAL));
  }
  call("cannot set the mode", request(sim::Op::spi_set_mode, mode));
}

void SimSpiDevice::write(std::span<const std::uint8_t> data) {
  call("transfer failed", request(sim::Op::spi_write), data);
}

void SimSpiDevice::read(std::span<std::uint8_t> in) {
  call("transfer failed", request(sim::Op::spi_read, static_cast<std::uint32_t>(in.size())), {},
       in);
}

void SimSpiDevice::transfer(std::span<const std::uint8_t> out, std::span<std::uint8_t> in) {
  if (out.size() != in.size()) {
    throw dcf::OSError(EINVAL,
                       "SPI device " + _path + ": transfer failed: " + sim::error_text(EINVAL));
  }
  call("transfer failed", request(sim::Op::spi_xfer), out, in);
}

}  // namespace dcf::platform
