#pragma once

#include <cstdint>
#include <span>

namespace dcf::sim::mfrc522 {

// The CRC of ISO/IEC 14443-3 type A frames: x^16 + x^12 + x^5 + 1, bits least significant
// first, from `preset` (0x6363 for CRC_A). Sent low byte first.
uint16_t crc_a(std::span<const uint8_t> data, uint16_t preset = 0x6363);

}  // namespace dcf::sim::mfrc522
