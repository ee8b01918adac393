#include "sim/comm_module/module_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "tests/fixtures/hex_bytes.hpp"

namespace dcf::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Frames and payloads written out by hand.
const auto hex = dcf::testing::hex_bytes;

// Frames written out by hand from the frame description, checksum worked by hand.
TEST(ModuleFrameTest, BuildsTheFramesOfTheDescription) {
  struct Case {
    std::uint8_t mod, sub, req;
    Bytes payload;
    std::string frame;
  };
  const std::vector<Case> cases{
      {0x01, 0x02, 0x00, {}, "c0 01 02 00 0000 7a c1"},  // sum 184, folded 85
      {0x27, 0x80, 0xFF, {0x00, 0x01}, "c0 27 80 ff 0002 0001 d2 c1"},
      {0x7D, 0x00, 0x00, {}, "c0 7d 00 00 0000 ff c1"},  // folds to ff: stays ff
      // The DC update of the description: its sum folds to d4.
      {0x27, 0x63, 0x05, hex("01 000402 000101 01000103 01008500 01001603 00"),
       "c0 27 63 05 0014 01 000402 000101 01000103 01008500 01001603 00 2b c1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(module_frame(c.mod, c.sub, c.req, c.payload), hex(c.frame)) << c.frame;
  }
  const Bytes long_frame = module_frame(0x27, 0x73, 1, Bytes(300, 0xAB));
  EXPECT_EQ(long_frame[4], 0x01);
  EXPECT_EQ(long_frame[5], 0x2C);
  EXPECT_THROW(module_frame(0x27, 0x73, 1, Bytes(65536)), std::invalid_argument);
}

TEST(ModuleFrameTest, ReadsWhatTheHostSendsAndTellsBadFramesApart) {
  struct Case {
    std::string data;
    ReadFrame::Kind kind;
    std::size_t size;
  };
  const std::vector<Case> cases{
      {"", ReadFrame::padding, 0},
      {"00 00 00 00", ReadFrame::padding, 0},
      {"c0 27 80", ReadFrame::unanswerable, 0},
      {"c0 01 02 00 0000 7a c1", ReadFrame::good, 8},
      {"c0 01 02 00 0000 7a c1 c0 01 02 00", ReadFrame::good, 8},  // what follows is not read
      {"c0 01 02 00 0000 7b c1", ReadFrame::bad, 0},               // checksum off by one
      {"c0 01 02 00 0000 00 c1", ReadFrame::bad, 0},       // 00 is no checksum to the module
      {"c0 01 02 00 0000 7a c0", ReadFrame::bad, 0},       // no end marker
      {"c0 27 80 ff 0003 0001 d2 c1", ReadFrame::bad, 0},  // the length runs past the end
  };
  for (const Case& c : cases) {
    const ReadFrame read = read_host_frame(hex(c.data));
    EXPECT_EQ(read.kind, c.kind) << c.data;
    EXPECT_EQ(read.size, c.size) << c.data;
  }
  const ReadFrame read = read_host_frame(hex("c0 27 80 ff 0002 0001 d2 c1"));
  EXPECT_EQ(read.frame.mod_id, 0x27);
  EXPECT_EQ(read.frame.sub_id, 0x80);
  EXPECT_EQ(read.frame.req_id, 0xFF);
  EXPECT_EQ(read.frame.payload, hex("0001"));
  const ReadFrame bad = read_host_frame(hex("c0 27 63 05 0000 00 c1"));
  EXPECT_EQ(bad.frame.sub_id, 0x63);
  EXPECT_EQ(bad.frame.req_id, 0x05);
}

TEST(ModuleFrameTest, ASpoiltChecksumIsNeverZero) {
  for (int checksum = 0; checksum < 256; ++checksum) {
    Bytes frame{0xC0, static_cast<std::uint8_t>(checksum), 0xC1};
    spoil_checksum(frame);
    EXPECT_NE(frame[1], checksum);
    EXPECT_NE(frame[1], 0x00);
  }
}

}  // namespace
}  // namespace dcf::sim
