#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/mfrc522/chip.hpp"
#include "sim/mfrc522/crc_a.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/mfrc522/model_reader.hpp"

namespace dcf::mfrc522 {
namespace {

using sim::mfrc522::Chip;
using sim::mfrc522::Frame;
using sim::mfrc522::ScriptedReply;
using testing::ModelReader;

// The bytes the reader wrote into the FIFO, in order.
Bytes fifo_writes(const ModelReader& reader) {
  Bytes out;
  for (const auto& t : reader.sent()) {
    if (t.size() == 2 && t[0] == 0x12) {
      out.push_back(t[1]);
    }
  }
  return out;
}

int reads_of(const ModelReader& reader, uint8_t address) {
  int n = 0;
  for (const auto& t : reader.sent()) {
    n += t[0] == static_cast<uint8_t>(0x80 | (address << 1));
  }
  return n;
}

struct TransceiveCase {
  const char* what;
  ScriptedReply reply;
  CardWriteResult expected;
  const char* warning;  // nullptr: none
};

TEST(TransceiveCore, RulesAgainstScriptedAnswers) {
  Bytes block(18, 0);
  for (size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<uint8_t>(i + 1);
  }
  const TransceiveCase cases[] = {
      {"ATQA", {.frame = {{0x04, 0x00}, 0}}, {false, {0x04, 0x00}, 16}, nullptr},
      {"a block with its CRC: 16 bytes taken",
       {.frame = {block, 0}},
       {false, Bytes(block.begin(), block.begin() + 16), 144},
       nullptr},
      {"five bytes, three bits in the last",
       {.frame = {{1, 2, 3, 4, 5}, 3}},
       {false, {1, 2, 3, 4, 5}, 35},
       nullptr},
      {"empty FIFO after a clean end: one byte read anyway",
       {.frame = {{}, 0}},
       {false, {0x00}, 0},
       nullptr},
      {"seen on the 1999th read",
       {.frame = {{0x04, 0x00}, 0}, .visible_from_read = 1999},
       {false, {0x04, 0x00}, 16},
       nullptr},
      {"seen on the 2000th read: no answer",
       {.frame = {{0x04, 0x00}, 0}, .visible_from_read = 2000},
       {false, {}, 0},
       nullptr},
      {"never seen: no answer",
       {.frame = {{0x04, 0x00}, 0}, .visible_from_read = 0},
       {false, {}, 0},
       nullptr},
      {"CRCErr alone is no error",
       {.frame = {{0x0A}, 4}, .error = 0x04},
       {false, {0x0A}, 4},
       nullptr},
      {"CollErr", {.frame = {{1, 2}, 0}, .error = 0x08}, {true, {}, 0}, "Error E2"},
      {"timer ran out: FIFO still read",
       {.frame = {{}, 0}, .timer_runs_out = true},
       {true, {0x00}, 0},
       "Error E1"},
  };
  for (const TransceiveCase& c : cases) {
    Chip chip;
    ModelReader reader(chip);
    dcf::testing::LogCapture cap("mfrc522.rfid");
    chip.script_reply(c.reply);
    reader.clear();
    const uint8_t frame[] = {0x26};
    const CardWriteResult r = reader.card_write(RFID::mode_transrec, frame);
    EXPECT_EQ(r.error, c.expected.error) << c.what;
    EXPECT_EQ(r.back_data, c.expected.back_data) << c.what;
    EXPECT_EQ(r.back_length, c.expected.back_length) << c.what;
    EXPECT_EQ(cap.messages(),
              c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{})
        << c.what;
    if (c.reply.visible_from_read != 1 && c.reply.visible_from_read != 1999) {
      EXPECT_EQ(reads_of(reader, 0x04), 2000 + 1) << c.what;  // the polls and clear_bitmask's read
    }
  }
}

TEST(TransceiveCore, AuthenticationNeverReadsTheFifo) {
  Chip chip;
  ModelReader reader(chip);
  dcf::testing::LogCapture cap("mfrc522.rfid");
  reader.clear();
  const Bytes frame = {0x60, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4};
  const CardWriteResult r = reader.card_write(RFID::mode_auth, frame);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.back_data.empty());
  EXPECT_EQ(r.back_length, 0);
  EXPECT_EQ(reads_of(reader, 0x09), 0);
  EXPECT_EQ(fifo_writes(reader), frame);
  EXPECT_TRUE(cap.messages().empty());
}

TEST(CardSelection, IdentifiersOfFourSevenAndTenByteCards) {
  struct Case {
    Bytes uid;
    Bytes id;
  };
  const Case cases[] = {
      {{0x04, 0xA2, 0x3B, 0x1C}, {0x04, 0xA2, 0x3B, 0x1C}},
      {{0x04, 0x2F, 0x4D, 0x6E, 0x13, 0x4A, 0x80}, {0x04, 0x2F, 0x4D, 0x6E, 0x13, 0x4A, 0x80}},
      // No third cascade level: the second level's cascade tag stays among the seven bytes.
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 2, 3, 0x88, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    Chip chip;
    ModelReader reader(chip);
    chip.place_card(c.uid);
    EXPECT_EQ(reader.read_id(), c.id);
  }
  Chip chip;
  ModelReader reader(chip);
  chip.place_card({0x04, 0xA2, 0x3B, 0x1C});
  reader.init();  // the field cycles: the card left READY by the last read starts afresh
  EXPECT_EQ(reader.read_id_as_number(), 0x04A23B1Cu);
}

TEST(CardSelection, AnticollisionChecksTheBcc) {
  Chip chip;
  ModelReader reader(chip);
  chip.script_reply({.frame = {{0x04, 0xA2, 0x3B, 0x1C, 0x81}, 0}});
  EXPECT_EQ(reader.anticoll(), (std::pair<bool, Bytes>{false, {0x04, 0xA2, 0x3B, 0x1C, 0x81}}));
  chip.script_reply({.frame = {{0x04, 0xA2, 0x3B, 0x1C, 0x80}, 0}});
  EXPECT_EQ(reader.anticoll(), (std::pair<bool, Bytes>{true, {0x04, 0xA2, 0x3B, 0x1C, 0x80}}));
  chip.script_reply({.frame = {{0x04, 0xA2, 0x3B, 0x1C}, 0}});
  EXPECT_EQ(reader.anticoll(), (std::pair<bool, Bytes>{true, {0x04, 0xA2, 0x3B, 0x1C}}));
}

TEST(CardSelection, TwoCardsCollide) {
  Chip chip;
  ModelReader reader(chip);
  chip.place_card({0x04, 0xA2, 0x3B, 0x1C});
  chip.place_card({0x11, 0x22, 0x33, 0x44});
  dcf::testing::LogCapture cap("mfrc522.rfid");
  EXPECT_EQ(reader.read_id(), std::nullopt);
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"Error E2"});
}

TEST(CardSelection, SelectHaltAndWakeUp) {
  Chip chip;
  ModelReader reader(chip);
  auto card = chip.place_card({0x04, 0xA2, 0x3B, 0x1C});
  ASSERT_FALSE(reader.request().first);
  const auto [error, uid] = reader.anticoll();
  ASSERT_FALSE(error);
  reader.clear();
  EXPECT_FALSE(reader.select_tag(uid));
  const Bytes crc_input = {0x93, 0x70, 0x04, 0xA2, 0x3B, 0x1C, 0x81};
  const uint16_t crc = sim::mfrc522::crc_a(crc_input);
  Bytes select = crc_input;
  select.push_back(static_cast<uint8_t>(crc & 0xFF));
  select.push_back(static_cast<uint8_t>(crc >> 8));
  Bytes expected = crc_input;  // the CRC unit's input, then the frame
  expected.insert(expected.end(), select.begin(), select.end());
  EXPECT_EQ(fifo_writes(reader), expected);
  EXPECT_TRUE(card->active());

  dcf::testing::LogCapture cap("mfrc522.rfid");
  reader.clear();
  reader.halt();
  EXPECT_EQ(fifo_writes(reader), (Bytes{0x50, 0x00, 0x50, 0x00, 0x57, 0xCD}));
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"Error E1"});  // a halted card is silent
  EXPECT_FALSE(reader.authed());
  EXPECT_TRUE(card->halted());

  cap.clear();
  EXPECT_EQ(reader.request(RFID::act_reqidl), (std::pair<bool, std::optional<int>>{true, {}}));
  EXPECT_EQ(reader.request(RFID::act_reqall), (std::pair<bool, std::optional<int>>{false, 16}));
}

TEST(CardSelection, UnpluggedReaderAndChipCrc) {
  Chip chip;
  ModelReader reader(chip);
  const uint8_t hlta[] = {0x50, 0x00};
  EXPECT_EQ(reader.calculate_crc(hlta), (std::array<uint8_t, 2>{0x57, 0xCD}));

  chip.place_card({0x04, 0xA2, 0x3B, 0x1C});
  chip.set_unplugged(true);
  EXPECT_EQ(reader.dev_read(0x37), 0x00);
  EXPECT_EQ(reader.read_id(), std::nullopt);
  chip.set_unplugged(false);
  reader.init();
  EXPECT_EQ(reader.read_id(), (Bytes{0x04, 0xA2, 0x3B, 0x1C}));
}

}  // namespace
}  // namespace dcf::mfrc522
