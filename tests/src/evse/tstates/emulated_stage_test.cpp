#include <gtest/gtest.h>

#include "src/evse/exceptions.hpp"
#include "src/evse/tstates/state_table.hpp"
#include "src/stm32/mock_stm32.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/evse/tstates/state_fixture.hpp"

namespace dcf::evse::testing {
namespace {

using dcf::testing::LogCapture;

// The states on the emulated power stage of the emulator environment, whose interruption line
// comes from the device simulator's GPIO bank.
class EmulatedStageTest : public StateTest {
 protected:
  std::unique_ptr<tstates::TBase> build(const std::string& name) {
    return tstates::get_state_class(std::string_view(name))
        .make({wb, *stage, *stage_output, *charge, 0});
  }

  void SetUp() override {
    StateTest::SetUp();
    // Started once this process's listener threads run.
    sim = std::make_unique<dcf::testing::DeviceSimulator>(std::vector<std::string>{"loopback"});
    sim_dir = std::make_unique<dcf::testing::ScopedSimDir>(sim->dir());
    stage = std::make_unique<morlan::stm32::MockSpiStm32>();
    stage_output = std::make_unique<PowerOutput>(*stage, *charge);
  }
  void TearDown() override {
    stage_output.reset();
    stage.reset();
    sim_dir.reset();
    sim.reset();
    StateTest::TearDown();
  }

  std::unique_ptr<dcf::testing::DeviceSimulator> sim;
  std::unique_ptr<dcf::testing::ScopedSimDir> sim_dir;
  std::unique_ptr<morlan::stm32::MockSpiStm32> stage;
  std::unique_ptr<PowerOutput> stage_output;
};

TEST_F(EmulatedStageTest, TheWaitingStatesMoveAtTheirFirstPass) {
  for (const auto& [sender, waiter, next] : std::vector<std::tuple<int, std::string, std::string>>{
           {2, "T2", "T3"}, {11, "T12", "T13"}}) {
    stage->set_state(sender);
    auto waiting = build(waiter);
    waiting->step();
    EXPECT_EQ(waiting->next_state(), next) << waiter;
  }

  stage->set_state(26);
  try {
    build("T34")->step();
    FAIL() << "T34 did not end the session at its first pass";
  } catch (const EndOfCharge& e) {
    EXPECT_STREQ(e.what(), "EVSE emergency stop completed");
  }

  stage->set_state(18);
  const LogCapture errors("T25", log::ERROR);
  EXPECT_THROW(build("T25")->step(), EndOfCharge);
  EXPECT_TRUE(errors.messages().empty());
}

}  // namespace
}  // namespace dcf::evse::testing
