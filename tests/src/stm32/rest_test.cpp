// The power stage's rest on the link against the board model.
#include "src/stm32/rest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixtures/log_capture.hpp"
#include "tests/src/stm32/link_fixture.hpp"

namespace dcf::morlan::stm32::testing {
namespace {

constexpr const char* LOGGER = "rest_test";

class Rest : public LinkTest {
 protected:
  void rest() { bring_to_rest(*link, dcf::log::get_logger(LOGGER), "Rest"); }
  dcf::testing::LogCapture capture{LOGGER};
};

// This link sent zeros before (a rest whose idle state did not go through); another process
// drove the stage since. The zeros go out all the same.
TEST_F(Rest, ZerosGoOutEvenWhenThisLinkSentThemBefore) {
  ASSERT_TRUE(link->set_current(0));
  ASSERT_TRUE(link->set_voltage(0));
  board({"set", "current_set", "1000"});
  board({"set", "voltage_set", "4000"});
  board({"set", "state", "6"});
  rest();
  EXPECT_EQ(board({"get", "current_set"}), "0");
  EXPECT_EQ(board({"get", "voltage_set"}), "0");
  EXPECT_EQ(board({"get", "state"}), "35");
  EXPECT_TRUE(capture.lines().empty()) << capture.messages().front();
}

// A stage that answers nothing: every step is tried, each as often as allowed, and given up with
// an error; nothing escapes.
TEST_F(Rest, EveryStepIsTriedWhenTheStageDoesNotAnswer) {
  board({"reply", "none"});
  EXPECT_FALSE(bring_to_rest(*link, dcf::log::get_logger(LOGGER), "Rest"));
  std::vector<std::string> failed;
  std::size_t tries = 0;
  for (const auto& line : capture.lines()) {
    if (line.level >= dcf::log::ERROR) {
      failed.push_back(line.message);
    } else if (line.message.find(" failed (attempt ") != std::string::npos) {
      ++tries;
    }
  }
  EXPECT_EQ(failed, (std::vector<std::string>{
                        "Rest: the power stage's current set-point stays unacknowledged",
                        "Rest: the power stage's voltage set-point stays unacknowledged",
                        "Rest: the power stage's state stays unacknowledged"}));
  EXPECT_EQ(tries, 3U * REST_ATTEMPTS);
}

}  // namespace
}  // namespace dcf::morlan::stm32::testing
