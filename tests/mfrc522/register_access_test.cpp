#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/mfrc522/chip.hpp"
#include "tests/mfrc522/model_reader.hpp"
#include "toolbox/errors.hpp"

namespace dcf::mfrc522 {
namespace {

using Transfers = std::vector<std::vector<uint8_t>>;

struct GoldenCase {
  const char* what;
  std::function<void(RFID&)> act;
  Transfers sent;
};

TEST(RegisterAccess, GoldenTransfers) {
  const GoldenCase cases[] = {
      {"read VersionReg", [](RFID& r) { EXPECT_EQ(r.dev_read(0x37), 0x92); }, {{0xEE, 0x00}}},
      {"write TModeReg", [](RFID& r) { r.dev_write(0x2A, 0x8D); }, {{0x54, 0x8D}}},
      {"only six address bits count", [](RFID& r) { r.dev_write(0x40, 0x12); }, {{0x00, 0x12}}},
      {"init",
       [](RFID& r) { r.init(); },
       {{0x02, 0x0F},
        {0x54, 0x8D},
        {0x56, 0x3E},
        {0x5A, 0x1E},
        {0x58, 0x00},
        {0x2A, 0x40},
        {0x22, 0x3D},
        {0x4C, 0x40},
        {0xA8, 0x00},
        {0x28, 0x83}}},
      {"gain 7", [](RFID& r) { r.set_antenna_gain(7); }, {{0x4C, 0x70}}},
      {"gain 0", [](RFID& r) { r.set_antenna_gain(0); }, {{0x4C, 0x00}}},
      {"gain 8 refused", [](RFID& r) { EXPECT_THROW(r.set_antenna_gain(8), dcf::ValueError); }, {}},
      {"gain -1 refused",
       [](RFID& r) { EXPECT_THROW(r.set_antenna_gain(-1), dcf::ValueError); },
       {}},
      {"antenna on while on", [](RFID& r) { r.set_antenna(true); }, {{0xA8, 0x00}, {0x28, 0x83}}},
      {"antenna off", [](RFID& r) { r.set_antenna(false); }, {{0xA8, 0x00}, {0x28, 0x80}}},
      {"select_tag with four bytes refused",
       [](RFID& r) {
         const uint8_t uid[] = {1, 2, 3, 4};
         EXPECT_THROW(r.select_tag(uid), dcf::IndexError);
       },
       {}},
      {"a frame longer than the FIFO refused",
       [](RFID& r) {
         const std::vector<uint8_t> frame(65, 0);
         EXPECT_THROW(r.card_write(RFID::mode_transrec, frame), dcf::ValueError);
         EXPECT_THROW(r.calculate_crc(frame), dcf::ValueError);
       },
       {}},
  };
  for (const GoldenCase& c : cases) {
    sim::mfrc522::Chip chip;
    testing::ModelReader reader(chip);
    reader.clear();
    c.act(reader);
    EXPECT_EQ(reader.sent(), c.sent) << c.what;
  }
}

TEST(RegisterAccess, GainOfANewReaderAndTheRangeError) {
  sim::mfrc522::Chip chip;
  testing::ModelReader reader(chip);
  EXPECT_EQ(reader.antenna_gain(), 4);
  EXPECT_EQ(chip.reg(0x26), 0x40);
  EXPECT_EQ(chip.reg(0x14) & 0x03, 0x03);
  try {
    reader.set_antenna_gain(8);
    ADD_FAILURE();
  } catch (const dcf::ValueError& e) {
    EXPECT_STREQ(e.what(), "Antenna gain has to be in the range 0...7");
  }
  EXPECT_EQ(reader.antenna_gain(), 4);

  sim::mfrc522::Chip other;
  testing::ModelReader six(other, 6);
  EXPECT_EQ(other.reg(0x26), 0x60);
  // A gain out of range is found by init, after the chip was set up up to the gain, antenna off.
  sim::mfrc522::Chip third;
  EXPECT_THROW(testing::ModelReader bad(third, 9), dcf::ValueError);
  EXPECT_EQ(third.reg(0x11), 0x3D);
  EXPECT_EQ(third.reg(0x14) & 0x03, 0x00);
}

}  // namespace
}  // namespace dcf::mfrc522
