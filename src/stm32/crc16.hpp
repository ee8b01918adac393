#pragma once

#include <array>
#include <cstdint>
#include <span>

// The 16-bit CRC of the polynomial 0x1021, most significant bit first, without reflection or
// final XOR: CRC-16/XMODEM with the start value 0, CRC-16/CCITT-FALSE with 0xFFFF (the
// power-stage link's).
namespace dcf::morlan::stm32 {

using Crc16Table = std::array<std::uint16_t, 256>;

namespace detail {
constexpr Crc16Table make_crc16_table(std::uint16_t polynomial) {
  Crc16Table table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned reg = i << 8;
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 0x8000) ? ((reg << 1) ^ polynomial) : (reg << 1);
    }
    table[i] = static_cast<std::uint16_t>(reg & 0xFFFF);
  }
  return table;
}
}  // namespace detail

inline constexpr Crc16Table CRC16_XMODEM_TABLE = detail::make_crc16_table(0x1021);

constexpr std::uint16_t _crc16(std::span<const std::uint8_t> data, std::uint16_t crc,
                               const Crc16Table& table) {
  for (std::uint8_t byte : data) {
    const unsigned index = ((crc >> 8) & 0xFF) ^ byte;
    crc = static_cast<std::uint16_t>(((crc << 8) & 0xFF00) ^ table[index]);
  }
  return crc;
}

constexpr std::uint16_t crc16xmodem(std::span<const std::uint8_t> data, std::uint16_t crc = 0) {
  return _crc16(data, crc, CRC16_XMODEM_TABLE);
}

}  // namespace dcf::morlan::stm32
