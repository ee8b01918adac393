#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "sim/mfrc522/chip.hpp"
#include "tests/mfrc522/model_reader.hpp"
#include "toolbox/errors.hpp"

namespace dcf::mfrc522 {
namespace {

using sim::mfrc522::Chip;
using testing::ModelReader;

const Bytes kDefaultKey(6, 0xFF);

class MifareTest : public ::testing::Test {
 protected:
  // Request, anticollision and selection of the card; its anticollision answer.
  Bytes select() {
    reader.init();
    EXPECT_FALSE(reader.request().first);
    auto [error, uid] = reader.anticoll();
    EXPECT_FALSE(error);
    EXPECT_FALSE(reader.select_tag(uid));
    return uid;
  }

  Chip chip;
  ModelReader reader{chip};
  std::shared_ptr<sim::mfrc522::Card> card = chip.place_card({0x04, 0xA2, 0x3B, 0x1C});
};

TEST_F(MifareTest, KeysAndBlockRoundTrip) {
  Bytes uid = select();
  EXPECT_TRUE(reader.card_auth(RFID::auth_a, 8, Bytes(6, 0x00), uid));  // wrong key
  EXPECT_FALSE(reader.authed());

  uid = select();
  EXPECT_FALSE(reader.card_auth(RFID::auth_b, 8, kDefaultKey, uid));
  EXPECT_TRUE(reader.authed());
  Bytes data(20);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<uint8_t>(0x10 + i);
  }
  EXPECT_FALSE(reader.write(9, data));  // only the first 16 bytes go
  const auto [error, back] = reader.read(9);
  EXPECT_FALSE(error);
  EXPECT_EQ(back, Bytes(data.begin(), data.begin() + 16));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), card->block(9).begin()));

  // Another sector is not authenticated: a NAK nibble.
  const auto [refused, nak] = reader.read(12);
  EXPECT_TRUE(refused);
  EXPECT_EQ(nak, Bytes{0x04});

  reader.stop_crypto();
  EXPECT_FALSE(reader.authed());
  EXPECT_EQ(chip.reg(0x08) & 0x08, 0);
}

TEST_F(MifareTest, NakAtEachWritePhaseAndShortData) {
  const std::array<uint8_t, 16> before = card->block(9);
  const Bytes data(16, 0x55);
  for (int phase : {1, 2}) {
    const Bytes uid = select();
    ASSERT_FALSE(reader.card_auth(RFID::auth_a, 9, kDefaultKey, uid));
    card->nak_write_phase(phase);
    EXPECT_TRUE(reader.write(9, data)) << phase;
    EXPECT_EQ(card->block(9), before) << phase;
  }
  const Bytes uid = select();
  ASSERT_FALSE(reader.card_auth(RFID::auth_a, 9, kDefaultKey, uid));
  reader.clear();
  EXPECT_THROW(reader.write(9, Bytes(15, 0)), dcf::IndexError);
  EXPECT_THROW(reader.card_auth(RFID::auth_a, 9, kDefaultKey, Bytes{1, 2, 3}), dcf::IndexError);
  EXPECT_TRUE(reader.sent().empty());
}

}  // namespace
}  // namespace dcf::mfrc522
