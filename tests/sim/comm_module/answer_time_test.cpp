// The module's own pace: it answers a DC update after its answer time, other requests at once.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/sim/comm_module/car_rig.hpp"

namespace dcf::sim::testing {
namespace {

// isolation 1, 400 V, 10 A, 1000 V, 133 A, 22 kW, status READY.
const Bytes DC_UPDATE = hex("01 00 04 02 00 01 01 01 00 01 03 01 00 85 00 01 00 16 03 00");

class AnswerTime : public CarRig {
 protected:
  std::size_t answered(std::uint8_t sub_id) const {
    std::size_t n = 0;
    for (const ModuleFrame& frame : answers) {
      n += frame.mod_id == 0x27 && frame.sub_id == sub_id ? 1 : 0;
    }
    return n;
  }
  void wait_ms(int ms) {
    host.advance(std::chrono::milliseconds(ms));
    take();
  }
};

TEST_F(AnswerTime, AnUpdateIsAnsweredAfterTheModulesTimeAndOtherRequestsAtOnce) {
  request(0x27, 0x63, DC_UPDATE);
  EXPECT_EQ(answered(0x63), 0u);
  request(0x10, 0x41, {});  // the firmware version, meanwhile
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].mod_id, 0x10);
  wait_ms(StationModuleModel::DEFAULT_DC_UPDATE_MS - 1);
  EXPECT_EQ(answered(0x63), 0u);
  wait_ms(1);
  ASSERT_EQ(answered(0x63), 1u);
  EXPECT_EQ(answers.back().req_id, 1);  // the update's own request id
  EXPECT_EQ(answers.back().payload, hex("00"));

  // A malformed update is refused after the same time; a time of 0 answers at once.
  request(0x27, 0x63, hex("01"));
  wait_ms(StationModuleModel::DEFAULT_DC_UPDATE_MS);
  ASSERT_EQ(answered(0x63), 2u);
  EXPECT_NE(answers.back().payload, hex("00"));
  EXPECT_EQ(control({"answer_time", "0x27", "0x63", "0"}), "OK");
  request(0x27, 0x63, DC_UPDATE);
  EXPECT_EQ(answered(0x63), 3u);
}

TEST_F(AnswerTime, AResetDropsTheAnswerUnderWay) {
  request(0x27, 0x63, DC_UPDATE);
  module.line_driven(24, false);
  module.line_driven(24, true);
  wait_ms(StationModuleModel::DEFAULT_DC_UPDATE_MS + 500);  // past the boot as well
  EXPECT_EQ(answered(0x63), 0u);
}

TEST(AnswerTimeKnob, TheOptionAndTheCommandTakeWholeMillisecondsAndRefuseNegatives) {
  StationModuleModel fast(ModelOptions{{"dc_update_ms", "0"}});
  EXPECT_THROW(StationModuleModel(ModelOptions{{"dc_update_ms", "-1"}}), std::invalid_argument);
  EXPECT_THROW(StationModuleModel(ModelOptions{{"dc_update_ms", "soon"}}), std::invalid_argument);
  EXPECT_THROW(fast.command({"answer_time", "0x27", "0x63", "-5"}), std::invalid_argument);
  EXPECT_THROW(fast.command({"answer_time", "0x27", "0x63"}), std::invalid_argument);
}

}  // namespace
}  // namespace dcf::sim::testing
