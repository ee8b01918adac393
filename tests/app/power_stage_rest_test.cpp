// The supervisor's rest of the power stage, on the real link against the board model.
#include "app/power_stage_rest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log_handler.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/stm32/link_fixture.hpp"

namespace {

using dcf::morlan::stm32::testing::LinkTest;

constexpr const char* LOGGER = "power_stage_rest_test";

class PowerStageRest : public LinkTest {
 protected:
  void rest() {
    dcf::app::bring_power_stage_to_rest(*link, dcf::log::get_logger(LOGGER), 0);
  }
  dcf::testing::LogCapture capture{LOGGER};
};

// The supervisor's link sent zeros once before (a rest whose idle state did not go through);
// the dead process had driven the stage since. The zeros go out all the same.
TEST_F(PowerStageRest, ZerosGoOutEvenWhenThisLinkSentThemBefore) {
  ASSERT_TRUE(link->set_current(0));
  ASSERT_TRUE(link->set_voltage(0));
  board({"set", "current_set", "1000"});
  board({"set", "voltage_set", "4000"});
  board({"set", "state", "6"});
  rest();
  EXPECT_EQ(board({"get", "current_set"}), "0");
  EXPECT_EQ(board({"get", "voltage_set"}), "0");
  EXPECT_EQ(board({"get", "state"}), "35");
  for (const auto& line : capture.lines()) {
    EXPECT_LT(line.level, dcf::log::ERROR) << line.message;
  }
}

// A stage that answers nothing: every step is tried and its failure logged, nothing escapes.
TEST_F(PowerStageRest, EveryStepIsTriedWhenTheStageDoesNotAnswer) {
  board({"reply", "none"});
  rest();
  std::vector<std::string> failed;
  for (const auto& line : capture.lines()) {
    if (line.level >= dcf::log::ERROR) {
      failed.push_back(line.message.substr(0, line.message.find(". ")));
    }
  }
  EXPECT_EQ(failed, (std::vector<std::string>{
                        "Could not set the power stage's current set-point to 0",
                        "Could not set the power stage's voltage set-point to 0",
                        "Could not set the power stage's state to 35"}));
}

}  // namespace
