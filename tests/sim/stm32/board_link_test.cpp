#include "sim/stm32/board_link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/stm32/board_model.hpp"
#include "tests/fixtures/hex_bytes.hpp"
#include "tests/sim/manual_host.hpp"

namespace dcf::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Frames and payloads written out by hand.
const auto hex = dcf::testing::hex_bytes;

TEST(BoardLinkTest, TheCrcIsTheLinksSixteenBitCheck) {
  const std::string digits = "123456789";
  EXPECT_EQ(board_link::crc16(Bytes(digits.begin(), digits.end())), 0x29B1);
  EXPECT_EQ(board_link::crc16({}), 0xFFFF);
}

// Requests written out by hand from the link's description, CRC included.
TEST(BoardLinkTest, TakesTheRequestsOfTheDescriptionAndNothingElse) {
  struct Case {
    std::string bytes;
    bool taken;
  };
  const std::vector<Case> cases{
      {"22 2c 82 00 00 70 7d", true},        // read voltage
      {"22 2c 82 00 02 50 3f", true},        // read state
      {"22 2c 03 00 02 23 da 78", true},     // write state 35
      {"22 2c 04 00 00 0f a0 ed e2", true},  // write voltage 4000 decivolts
      {"22 2c 82 00 00 70 7c", false},       // CRC off by one
      {"22 2d 82 00 00 70 7d", false},       // header
      {"22 2c 83 00 00 47 4d", false},       // voltage read with n = 3 (CRC right)
      {"22 2c 82 01 00 43 4c", false},       // destination 1 (CRC right)
      {"22 2c 04 00 00 0f 08 d9", false},    // write voltage with one data byte (CRC right)
      {"22 2c 82 00 08 f1 75", false},       // read of an unknown id (CRC right)
      {"22 2c 82 00", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(board_link::read_request(hex(c.bytes)).has_value(), c.taken) << c.bytes;
  }
  const auto led = board_link::read_request(hex("22 2c 05 00 06 04 01 05 22 a1"));
  ASSERT_TRUE(led.has_value());
  EXPECT_TRUE(led->command->write);
  EXPECT_EQ(led->data, hex("04 01 05"));
}

// The board as the link sees it: a request written, its reply read after it.
class BoardModelTest : public ::testing::Test {
 protected:
  BoardModelTest() { board.attach(host); }

  Bytes exchange(const std::string& request, std::size_t reply_length) {
    const Bytes out = hex(request);
    Bytes in(out.size());
    board.spi_transfer({0, 0}, SpiKind::write, out, in);
    const Bytes zeros(reply_length);
    Bytes reply(reply_length);
    board.spi_transfer({0, 0}, SpiKind::read, zeros, reply);
    return reply;
  }

  testing::ManualHost host;
  Stm32BoardModel board;
};

TEST_F(BoardModelTest, AnswersWithTheCommandsReplyAndIgnoresWhatItDoesNotTake) {
  EXPECT_EQ(exchange("22 2c 04 00 00 0f a0 ed e2", 10), hex("22 2c 00 04 00 00 0f a0 d5 bf"));
  EXPECT_EQ(board.command({"get", "voltage_set"}), "4000");
  EXPECT_EQ(exchange("22 2c 82 00 00 70 7d", 10), hex("22 2c 00 82 00 00 0f a0 3a ea"));
  EXPECT_EQ(exchange("22 2c 82 00 02 50 3f", 9), hex("22 2c 00 82 00 02 23 83 03"));
  EXPECT_EQ(exchange("22 2c 82 00 07 00 9b", 10), Bytes(10, 0xFF));
  EXPECT_EQ(exchange("22 2c 04 00 00 0f 08 d9", 10), Bytes(10, 0xFF));
  EXPECT_EQ(board.command({"get", "voltage_set"}), "4000");
  EXPECT_EQ(board.command({"frames"}), "3");
}

}  // namespace
}  // namespace dcf::sim
