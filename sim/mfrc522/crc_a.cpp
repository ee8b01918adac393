#include "sim/mfrc522/crc_a.hpp"

namespace dcf::sim::mfrc522 {

uint16_t crc_a(std::span<const uint8_t> data, uint16_t preset) {
  uint16_t crc = preset;
  for (uint8_t byte : data) {
    // The reflected form of the polynomial 0x1021 is 0x8408.
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0x8408)
                           : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

}  // namespace dcf::sim::mfrc522
