#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/devices/model.hpp"
#include "sim/mfrc522/chip.hpp"

namespace dcf::sim::mfrc522 {

// The MFRC522 reader chip with its cards as a model of the device simulator: the chip on one SPI
// device and its IRQ output on one GPIO line (the reader's interrupt input, high while released).
// Options: "spi" the device as bus.cs (default 0.1), "irq" the line in Broadcom numbering
// (default 12), as the station's factory data wires the reader.
// Commands ("model mfrc522 ..."): those of run_knob (card place|remove <uid hex>, card clear,
// cards, unplugged on|off, noise <gain>|off).
class Mfrc522Model final : public DeviceModel {
 public:
  explicit Mfrc522Model(const ModelOptions& options = {});

  std::string_view name() const override { return "mfrc522"; }
  std::vector<SpiAddress> spi_devices() const override { return {_spi}; }
  std::vector<ClaimedLine> gpio_lines() const override { return {{_irq_line, true}}; }
  void attach(ModelHost& host) override;
  void spi_transfer(SpiAddress device, SpiKind kind, std::span<const std::uint8_t> out,
                    std::span<std::uint8_t> in) override;
  std::string command(const std::vector<std::string>& args) override;

  // The chip itself, for tests that run the simulator in their own process.
  Chip& chip() { return _chip; }

 private:
  SpiAddress _spi{0, 1};
  int _irq_line = 12;
  Chip _chip;
};

}  // namespace dcf::sim::mfrc522
