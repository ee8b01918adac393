// The embedded power-stage image against the form the programmer relies on.
#include <gtest/gtest.h>

#include <map>

#include "src/stm32/stmhex.hpp"
#include "stm32/programmer.hpp"
#include "stm32/test_image.hpp"

namespace dcf::morlan::stm32 {
namespace {

TEST(EmbeddedImage, HasTheFormOfTheFirmwareImage) {
  EXPECT_EQ(STM_HEX_VERSION, "1.5");
  // The size follows from the frames counted below: 4004 colons, two digits for each of 83988
  // bytes and 4003 line breaks make 175983. There is no break after the last line.
  ASSERT_EQ(STM_HEX.size(), 175983u);
  EXPECT_EQ(STM_HEX.find_first_not_of(":0123456789ABCDEF\n"), std::string_view::npos);
  EXPECT_NE(STM_HEX.back(), '\n');
  EXPECT_EQ(STM_HEX.find("\n\n"), std::string_view::npos);

  const auto frames = dcf::stm32::build_data_frame_list(STM_HEX);
  ASSERT_EQ(frames.size(), 4004u);
  std::size_t values = 0;
  std::map<std::size_t, int> sizes;
  for (const auto& f : frames) {
    values += f.size();
    ++sizes[f.size()];
    ASSERT_EQ(f[0], ':');
    // Besides its data a frame holds six values: colon, length, two address bytes, type and
    // checksum. A frame with 16 data bytes therefore has 22.
    ASSERT_EQ(f[1] + 6u, f.size());
    unsigned sum = 0;
    // The sum leaves out the colon but takes in the checksum byte, which brings it to a multiple
    // of 256. For the first frame 2 + 4 + 8 + 242 = 256.
    for (std::size_t i = 1; i < f.size(); ++i) {
      sum += f[i];
    }
    ASSERT_EQ(sum % 256, 0u) << "checksum";
  }
  EXPECT_EQ(values, 87992u);
  EXPECT_EQ(sizes,
            (std::map<std::size_t, int>{{22, 3994}, {18, 3}, {14, 2}, {10, 2}, {8, 2}, {6, 1}}));
  EXPECT_EQ(frames[0], (dcf::stm32::DataFrame{58, 2, 0, 0, 4, 8, 0, 242}));
  EXPECT_EQ(frames[2049], (dcf::stm32::DataFrame{58, 2, 0, 0, 4, 8, 1, 241}));
  EXPECT_EQ(frames[4002][4], 5);
  EXPECT_EQ(frames.back(), (dcf::stm32::DataFrame{58, 0, 0, 0, 1, 255}));

  // Data: types by position, strictly ascending addresses, one 4-byte hole.
  std::uint32_t upper = 0;
  // Holds the first address not yet covered. Starting it at the expected base means that an image
  // beginning later would show up as a hole, and one beginning earlier would fail.
  std::uint32_t next = 0x08008000;
  std::size_t data_bytes = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> holes;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    const int type = f[4];
    const bool data = (i >= 1 && i <= 2048) || (i >= 2050 && i <= 4001);
    ASSERT_EQ(type == 0, data) << i;
    if (type == 4) {
      upper = static_cast<std::uint32_t>(f[5] << 8 | f[6]);
    } else if (type == 0) {
      // The type 4 frame gives the upper half: 8 and 0 make 0x0800, so offset 0x8000 becomes
      // 0x08008000.
      const std::uint32_t address = upper << 16 | static_cast<std::uint32_t>(f[2] << 8 | f[3]);
      ASSERT_GE(address, next) << i;
      if (address > next) {
        holes.emplace_back(next, address - 1);
      }
      next = address + f[1];
      data_bytes += f[1];
    }
  }
  // The range 0x08008000 to 0x080179DB spans 63964 bytes; less the 4-byte hole that is 63960.
  EXPECT_EQ(data_bytes, 63960u);
  EXPECT_EQ(next - 1, 0x080179DBu);
  EXPECT_EQ(holes,
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x08016AFC, 0x08016AFF}}));
  EXPECT_TRUE(dcf::stm32::is_test_image(frames));
  EXPECT_EQ(dcf::stm32::test_image_version(std::span<const std::uint8_t>(frames[1]).subspan(5, 16)),
            "1.5");
}

}  // namespace
}  // namespace dcf::morlan::stm32
