#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "mfrc522/rfid.hpp"
#include "sim/mfrc522/chip.hpp"

namespace dcf::mfrc522::testing {

// The driver wired straight to a simulated chip in the same process, recording every transfer.
class ModelReader : public RFID {
 public:
  explicit ModelReader(sim::mfrc522::Chip& chip, std::optional<int> antenna_gain = std::nullopt)
      : RFID(antenna_gain), _chip(chip) {
    init();
  }

  void spi_transfer(std::span<const uint8_t> data, std::span<uint8_t> received) override {
    _chip.transfer(data, received);
    _sent.emplace_back(data.begin(), data.end());
  }

  // The transfers since the last clear, as sent.
  const std::vector<std::vector<uint8_t>>& sent() const { return _sent; }
  void clear() { _sent.clear(); }

 private:
  sim::mfrc522::Chip& _chip;
  std::vector<std::vector<uint8_t>> _sent;
};

}  // namespace dcf::mfrc522::testing
