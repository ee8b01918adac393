/*
 * Checks the CRC routine, its lookup table and the byte conversions of the link against fixed
 * values. The cases run from the bare checksum, through whole frames as they travel on the link,
 * to numbers that do not fit in two bytes. The frame cases start the checksum at 0xFFFF, while the
 * bare function starts at 0 unless told otherwise.
 */
#include "src/stm32/crc16.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "src/stm32/stm32.hpp"

namespace dcf::morlan::stm32 {
namespace {

// The span borrows the characters, so the text must outlive it; string literals do.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Crc16, CheckValuesTableEntriesAndEdges) {
  EXPECT_EQ(crc16xmodem(bytes("123456789")), 0x31C3);
  EXPECT_EQ(crc16xmodem(bytes("123456789"), 0xFFFF), 0x29B1);
  // Empty input returns the start value unchanged, whatever it is.
  EXPECT_EQ(crc16xmodem(bytes("")), 0);
  EXPECT_EQ(crc16xmodem(bytes(""), 0xFFFF), 0xFFFF);
  EXPECT_EQ(crc16xmodem(std::vector<std::uint8_t>{0x00}), 0x0000);
  EXPECT_EQ(crc16xmodem(std::vector<std::uint8_t>{0x01}), 0x1021);
  EXPECT_EQ(CRC16_XMODEM_TABLE[0], 0x0000);
  EXPECT_EQ(CRC16_XMODEM_TABLE[1], 0x1021);
  EXPECT_EQ(CRC16_XMODEM_TABLE[2], 0x2042);
  EXPECT_EQ(CRC16_XMODEM_TABLE[3], 0x3063);
  EXPECT_EQ(CRC16_XMODEM_TABLE[128], 0x9188);
  EXPECT_EQ(CRC16_XMODEM_TABLE[255], 0x1EF0);
  static_assert(crc16xmodem(std::array<std::uint8_t, 1>{0x01}) == 0x1021, "made at compile time");
}

TEST(Crc16, WorkedFramesOfTheLink) {
  struct Case {
    std::vector<std::uint8_t> frame;  // CRC included
  };
  for (const auto& frame : std::vector<std::vector<std::uint8_t>>{
           {0x22, 0x2C, 0x82, 0x00, 0x00, 0x70, 0x7D},
           {0x22, 0x2C, 0x82, 0x00, 0x02, 0x50, 0x3F},
           {0x22, 0x2C, 0x03, 0x00, 0x02, 0x23, 0xDA, 0x78},
           {0x22, 0x2C, 0x04, 0x00, 0x00, 0x0F, 0xA0, 0xED, 0xE2}}) {
    // The last two bytes of each frame are its CRC, high byte first, so the body is the frame
    // without them.
    const std::span<const std::uint8_t> body(frame.data(), frame.size() - 2);
    const auto crc = SpiStm32::_get_crc(body);
    EXPECT_EQ(crc[0], frame[frame.size() - 2]);
    EXPECT_EQ(crc[1], frame[frame.size() - 1]);
    EXPECT_EQ(crc16xmodem(frame, 0xFFFF), 0);  // a frame with its own CRC checks to zero
  }
}

TEST(Crc16, ConversionsAndRefusedBytes) {
  EXPECT_EQ(SpiStm32::_convert_in16_to_bytes(65535), (std::array<int, 2>{255, 255}));
  EXPECT_EQ(SpiStm32::_convert_in16_to_bytes(4000), (std::array<int, 2>{0x0F, 0xA0}));
  // The result is unsigned despite the name: FF FF reads as 65535, not -1.
  EXPECT_EQ(SpiStm32::_convert_bytes_to_int16(std::vector<std::uint8_t>{0xFF, 0xFF}), 65535);
  EXPECT_EQ(SpiStm32::_convert_bytes_to_int16(std::vector<std::uint8_t>{0x0F, 0xA0}), 4000);
  // The conversion itself does not throw for a number outside 0 to 65535. The pair it gives holds
  // a value that is no byte, and the CRC step refuses that, so such a packet never gets a
  // checksum.
  for (long long bad : {65536LL, -1LL}) {
    const auto pair = SpiStm32::_convert_in16_to_bytes(bad);
    const std::vector<int> packet = {0x22, 0x2C, 0x04, 0, 0, pair[0], pair[1]};
    EXPECT_THROW(SpiStm32::_get_crc(std::span<const int>(packet)), dcf::OverflowError) << bad;
  }
}

}  // namespace
}  // namespace dcf::morlan::stm32
