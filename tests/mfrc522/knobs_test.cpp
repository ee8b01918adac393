#include <gtest/gtest.h>

#include "sim/mfrc522/chip.hpp"
#include "sim/mfrc522/knobs.hpp"
#include "tests/mfrc522/model_reader.hpp"
#include "toolbox/errors.hpp"

namespace dcf::sim::mfrc522 {
namespace {

TEST(ReaderKnobs, CardsUnpluggedAndNoise) {
  Chip chip;
  dcf::mfrc522::testing::ModelReader reader(chip);
  EXPECT_EQ(run_knob(chip, "card place 04A23B1C"), "ok");
  EXPECT_EQ(run_knob(chip, "card place 042f4d6e134a80"), "ok");
  EXPECT_EQ(run_knob(chip, "cards"), "04a23b1c\n042f4d6e134a80\n");
  EXPECT_EQ(run_knob(chip, "card remove 04a23b1c"), "ok");
  reader.init();
  EXPECT_EQ(reader.read_id(), (dcf::mfrc522::Bytes{0x04, 0x2F, 0x4D, 0x6E, 0x13, 0x4A, 0x80}));
  EXPECT_EQ(run_knob(chip, "card clear"), "ok");
  EXPECT_EQ(run_knob(chip, "cards"), "");

  EXPECT_EQ(run_knob(chip, "unplugged on"), "ok");
  EXPECT_EQ(reader.dev_read(0x37), 0);
  EXPECT_EQ(run_knob(chip, "unplugged off"), "ok");
  EXPECT_EQ(reader.dev_read(0x37), 0x92);

  // Noise from gain 6 up: an answer that is no ATQA at 6 and 7, silence below.
  EXPECT_EQ(run_knob(chip, "noise 6"), "ok");
  reader.init();
  reader.set_antenna_gain(6);
  EXPECT_TRUE(reader.request().first);
  const uint8_t reqa[] = {0x26};
  reader.dev_write(0x0D, 0x07);
  const dcf::mfrc522::CardWriteResult noise = reader.card_write(0x0C, reqa);
  EXPECT_FALSE(noise.error);
  EXPECT_EQ(noise.back_length, 3);
  reader.set_antenna_gain(5);
  reader.dev_write(0x0D, 0x07);
  EXPECT_TRUE(reader.card_write(0x0C, reqa).error);  // the timer ran out
  EXPECT_EQ(run_knob(chip, "noise off"), "ok");

  for (const char* bad : {"", "card place 04a23b", "card place 04a23bzz", "card remove 11223344",
                          "noise 8", "unplugged maybe", "explode"}) {
    EXPECT_THROW(run_knob(chip, bad), dcf::ValueError) << bad;
  }
}

}  // namespace
}  // namespace dcf::sim::mfrc522
