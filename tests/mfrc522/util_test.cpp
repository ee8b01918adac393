#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "mfrc522/util.hpp"
#include "sim/mfrc522/chip.hpp"
#include "tests/mfrc522/model_reader.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/text.hpp"

namespace dcf::mfrc522 {
namespace {

using sim::mfrc522::Chip;
using testing::ModelReader;

const Key kSectorKey = {17, 42, 99, 131, 77, 208};
const Key kFactoryKey = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

TEST(RfidUtilTexts, SectorTextsAndAccessBits) {
  EXPECT_EQ(RFIDUtil::block_addr(1, 3), 7);
  const std::pair<int, const char*> sectors[] = {{7, "S1.0B3"}, {0, "S0.0B0"}, {63, "S15.0B3"}};
  for (const auto& [address, text] : sectors) {
    EXPECT_EQ(RFIDUtil::sector_string(address), text);
  }
  struct Case {
    std::array<int, 4> c1, c2, c3;
    std::array<uint8_t, 3> bytes;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}, {255, 7, 128}},
      {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {255, 15, 0}},
      {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {0, 240, 255}},
      {{1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {254, 31, 0}},
      {{3, 2, 2, 2}, {2, 2, 2, 2}, {2, 2, 2, 2}, {254, 31, 0}},  // lowest bit only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RFIDUtil::get_access_bits(c.c1, c.c2, c.c3), c.bytes);
  }
  const int three[] = {0, 0, 0};
  const int four[] = {0, 0, 0, 0};
  EXPECT_THROW(RFIDUtil::get_access_bits(three, four, four), dcf::IndexError);
}

TEST(RfidUtilTexts, SectorKeySetting) {
  EXPECT_EQ(parse_sector_key("17, 42, 99, 131, 77, 208"), kSectorKey);
  for (const char* bad : {"", "17, 42, 99, 131, 77", "17, 42, 99, 131, 77, 256",
                          "17, 42, 99, 131, 77, x", "1, 2, 3, 4, 5, 6, 7"}) {
    EXPECT_THROW(parse_sector_key(bad), dcf::ValueError) << bad;
  }
}

class RfidUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(reader.request().first);
    auto [error, answer] = reader.anticoll();
    ASSERT_FALSE(error);
    uid = answer;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    const std::string all = text.str();
    for (std::string_view line : toolbox::splitlines(all)) {
      out.emplace_back(line);
    }
    text.str("");
    return out;
  }

  Chip chip;
  std::shared_ptr<sim::mfrc522::Card> card = chip.place_card({0x04, 0xA2, 0x3B, 0x1C});
  ModelReader reader{chip};
  std::ostringstream text;
  RFIDUtil util{reader, kSectorKey, text};
  Bytes uid;
};

TEST_F(RfidUtilTest, RewriteMergesAndAuthenticatesOncePerBlock) {
  ASSERT_FALSE(util.set_tag(uid));
  util.auth(RFID::auth_a, kFactoryKey);
  const MaybeByte four[] = {1, std::nullopt, 3, 4};
  card->block(5).fill(9);
  EXPECT_FALSE(util.rewrite(5, four));
  EXPECT_EQ(card->block(5),
            (std::array<uint8_t, 16>{1, 9, 3, 4, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}));

  util.debug = true;
  EXPECT_FALSE(util.do_auth(5));
  EXPECT_FALSE(util.do_auth(6));
  EXPECT_FALSE(util.do_auth(6, true));
  EXPECT_EQ(lines(), (std::vector<std::string>{"Not calling card_auth - already authed",
                                               "Calling card_auth on UID [4, 162, 59, 28, 129]",
                                               "Calling card_auth on UID [4, 162, 59, 28, 129]"}));

  const std::vector<MaybeByte> none(16);
  EXPECT_FALSE(util.rewrite(6, none));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Not calling card_auth - already authed",
                         "Writing [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] to S1.0B2"}));
  std::vector<MaybeByte> long_update(17);
  long_update[16] = 1;
  EXPECT_THROW(util.rewrite(6, long_update), dcf::IndexError);
}

TEST_F(RfidUtilTest, TrailerWithDefaultsAndKeptKeyBytes) {
  ASSERT_FALSE(util.set_tag(uid));
  util.auth(RFID::auth_a, kFactoryKey);
  EXPECT_FALSE(util.write_trailer(2));
  EXPECT_EQ(card->block(11), (std::array<uint8_t, 16>{17, 42, 99, 131, 77, 208, 255, 7, 128, 105,
                                                      17, 42, 99, 131, 77, 208}));
  // The card now takes the sector key; keep key A as stored.
  util.auth(RFID::auth_a, kSectorKey);
  EXPECT_FALSE(util.write_trailer(2, std::array<MaybeByte, 6>{}, {0xFF, 0x07, 0x80}, 0x42,
                                  std::array<MaybeByte, 6>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(card->block(11), (std::array<uint8_t, 16>{17, 42, 99, 131, 77, 208, 255, 7, 128, 0x42,
                                                      1, 2, 3, 4, 5, 6}));
}

TEST_F(RfidUtilTest, SetTagForgetsTheKeyAndDumpPrintsEveryBlock) {
  util.debug = true;
  ASSERT_FALSE(util.set_tag(uid));
  util.auth(RFID::auth_a, kFactoryKey);
  ASSERT_FALSE(util.do_auth(0));
  lines();
  EXPECT_TRUE(util.set_tag(uid));  // the card is ACTIVE already: no second selection
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"Selecting UID [4, 162, 59, 28, 129]",
                                      "Changing auth key and method to None", "Stopping crypto1"}));
  const MaybeByte one[] = {1};
  EXPECT_TRUE(util.rewrite(0, one));

  util.debug = false;
  util.dump();
  EXPECT_TRUE(lines().empty());  // no key: nothing

  reader.init();
  ASSERT_FALSE(reader.request().first);
  ASSERT_FALSE(reader.anticoll().first);
  ASSERT_FALSE(util.set_tag(uid));
  util.auth(RFID::auth_a, kFactoryKey);
  util.dump();
  const std::vector<std::string> dumped = lines();
  ASSERT_EQ(dumped.size(), 64u);
  EXPECT_EQ(dumped.front(), "S0.0B0: [4, 162, 59, 28, 129, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]");
  EXPECT_EQ(dumped.back(),
            "S15.0B3: [255, 255, 255, 255, 255, 255, 255, 7, 128, 105, 255, 255, 255, 255, 255, "
            "255]");
  util.dump(0);
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace dcf::mfrc522
