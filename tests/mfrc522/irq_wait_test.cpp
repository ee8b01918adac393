#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "sim/mfrc522/chip.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/mfrc522/model_reader.hpp"
#include "toolbox/errors.hpp"

namespace dcf::mfrc522 {
namespace {

using namespace std::chrono_literals;
using sim::mfrc522::Chip;
using testing::ModelReader;

TEST(IrqWait, ACardInTheFieldEndsTheFirstAttempt) {
  Chip chip;
  ModelReader reader(chip);
  chip.place_card({0x04, 0xA2, 0x3B, 0x1C});
  reader.wait_for_tag(0);  // no limit: returns only because the card answered
  EXPECT_EQ(reader.read_id(), (Bytes{0x04, 0xA2, 0x3B, 0x1C}));
}

TEST(IrqWait, KeepsPollingWithoutAnEdgeAndEndsOnALateCard) {
  Chip chip;
  ModelReader reader(chip);
  std::thread waiter([&] { reader.wait_for_tag(0); });
  // Several attempts pass without a card: each sends a REQA and waits one slice.
  ASSERT_TRUE(dcf::testing::wait_until([&] { return reader.edge_waits() >= 5; }));
  chip.place_card({0x04, 0xA2, 0x3B, 0x1C});
  waiter.join();  // within one slice of the next REQA
}

// The REQAs sent so far: each attempt to find a card starts one with StartSend.
int attempts(const ModelReader& reader) {
  int n = 0;
  for (const auto& t : reader.sent()) {
    n += t == std::vector<uint8_t>{0x1A, 0x87};
  }
  return n;
}

TEST(IrqWait, AnEdgeBeforeTheWaitDoesNotEndIt) {
  Chip chip;
  ModelReader reader(chip);
  reader.inject_edge();
  reader.inject_edge();
  reader.clear();
  // The wall clock moves 0.11 s per attempt, so a limit of 0.3 s allows three attempts; a stale
  // edge taken for a card would end the wait after the first.
  platform::ManualClock manual;
  platform::ScopedClock scoped(manual);
  std::atomic<bool> done = false;
  std::thread mover([&] {
    for (int i = 1; i <= 3 && !done; ++i) {
      dcf::testing::wait_until([&] { return done || attempts(reader) >= i; });
      manual.advance(0.11);
    }
  });
  reader.wait_for_tag(0.3);
  done = true;
  mover.join();
  EXPECT_GE(attempts(reader), 3);
}

TEST(IrqWait, WithoutIrqLineNothingIsSent) {
  Chip chip;
  ModelReader reader(chip, std::nullopt, false);
  reader.clear();
  try {
    reader.wait_for_tag(1);
    ADD_FAILURE();
  } catch (const dcf::NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Waiting not implemented if IRQ is not used");
  }
  EXPECT_TRUE(reader.sent().empty());
}

}  // namespace
}  // namespace dcf::mfrc522
