#pragma once

#include <map>
#include <vector>

#include "sim/devices/model.hpp"

namespace dcf::sim {

// A device that answers with what it got: a full-duplex transfer clocks back the bytes clocked
// out; a read returns the bytes of the last write (zeros past their end). For tests of the
// device seams. Option "devices": the SPI devices it serves, as "0.0+1.0" (default "0.0").
class LoopbackModel final : public DeviceModel {
 public:
  explicit LoopbackModel(const ModelOptions& options = {});

  std::string_view name() const override { return "loopback"; }
  std::vector<SpiAddress> spi_devices() const override { return _devices; }
  void spi_transfer(SpiAddress device, SpiKind kind, std::span<const std::uint8_t> out,
                    std::span<std::uint8_t> in) override;

 private:
  std::vector<SpiAddress> _devices;
  std::map<SpiAddress, std::vector<std::uint8_t>> _written;
};

}  // namespace dcf::sim
