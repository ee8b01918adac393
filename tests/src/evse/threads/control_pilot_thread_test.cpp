#include "src/evse/threads/control_pilot_thread.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/fixtures/connector.hpp"
#include "tests/fixtures/device_fakes.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse::threads {
namespace {

using dcf::testing::wait_until;
using toolbox::Json;
using utils::ControlPilotState;

// Raw AD counts and the states their voltages fall in with the default ranges.
constexpr std::uint32_t COUNT_B = 3324;  // 9.0 V
constexpr std::uint32_t COUNT_C = 2906;  // 6.0 V

class ControlPilotThreadTest : public dcf::testing::ConnectorTest {
 protected:
  // Whether an error line "Unexpected exception. <text>..." was logged.
  static bool logged_error(const dcf::testing::LogCapture& log, const std::string& text) {
    for (const auto& line : log.lines()) {
      if (line.level == log::ERROR && line.message.starts_with("Unexpected exception. " + text)) {
        return true;
      }
    }
    return false;
  }
  static size_t errors(const dcf::testing::LogCapture& log) {
    size_t n = 0;
    for (const auto& line : log.lines()) {
      n += line.level == log::ERROR ? 1 : 0;
    }
    return n;
  }
  int ad_requests() const { return module_requests(0x29, 0x4B); }
};

TEST_F(ControlPilotThreadTest, TheDefaultRangesGiveTheStoredStateAndTheLiveFields) {
  dcf::testing::DeviceCalls calls;
  dcf::testing::FakeCommModule module(*flags, calls);
  const auto answer = [&](double volts) {
    std::lock_guard hold(module.ad_values_mutex);
    module.ad_values = {volts};
  };
  const struct {
    double volts;
    std::optional<ControlPilotState> state;  // none: outside every range
  } cases[] = {
      {11, ControlPilotState::A},  {7, ControlPilotState::B},  {5, ControlPilotState::C},
      {2, ControlPilotState::D},   {-2, ControlPilotState::E}, {-2.5, ControlPilotState::F},
      {-14, ControlPilotState::F}, {14.5, std::nullopt},       {-14.5, std::nullopt},
      {0.0, ControlPilotState::E},
  };
  dcf::testing::LogCapture log("ControlPilotThread");
  answer(12);
  flags->initialized(true);
  ControlPilotThread thread(module, *charge, stop_event);
  thread.start();
  ASSERT_TRUE(wait_until([&] { return charge->get_cp_voltage() == 12; }));
  for (const auto& c : cases) {
    const auto held_state = charge->get_cp_state();
    const Json held_live = live();
    log.clear();
    answer(c.volts);
    if (c.state) {
      ASSERT_TRUE(wait_until([&] {
        return charge->get_cp_voltage() == c.volts && charge->get_cp_state() == c.state;
      })) << c.volts;
      // The live fields are written after the record's own: they follow within the pass.
      const Json expected{{"cp_voltage", Json(c.volts).dump()},
                          {"cp_state", std::to_string(static_cast<int>(*c.state))}};
      EXPECT_TRUE(wait_until([&] { return live() == expected; })) << c.volts << " " << live();
    } else {
      ASSERT_TRUE(wait_until([&] {
        return logged_error(log, "Invalid control pilot voltage " + Json(c.volts).dump());
      })) << c.volts;
      EXPECT_EQ(charge->get_cp_state(), held_state) << c.volts;
      EXPECT_EQ(live(), held_live) << c.volts;
    }
  }
}

TEST_F(ControlPilotThreadTest, NoRequestBeforeTheModuleIsInitialisedNorAfterItsReset) {
  set_ad_count(COUNT_B);
  ControlPilotThread thread(*whitebeet, *charge, stop_event);
  thread.start();
  EXPECT_TRUE(holds_for([&] { return ad_requests() == 0; }));
  EXPECT_EQ(charge->get_cp_state(), std::nullopt);

  flags->initialized(true);
  ASSERT_TRUE(wait_until([&] { return charge->get_cp_state() == ControlPilotState::B; }));

  // Each reset of the module puts its flags back, `initialized` false, until it is initialised
  // again. A request under way when the flags go back still ends; none follows.
  flags->reset();
  int requests = ad_requests();
  ASSERT_TRUE(wait_until([&] {
    requests = ad_requests();
    return holds_for([&] { return ad_requests() == requests; });
  }));
  clear_ad();
  set_ad_count(COUNT_C);
  EXPECT_TRUE(holds_for([&] { return ad_requests() == requests; }));
  EXPECT_EQ(charge->get_cp_state(), ControlPilotState::B);

  flags->initialized(true);
  EXPECT_TRUE(wait_until([&] { return charge->get_cp_state() == ControlPilotState::C; }));
}

TEST_F(ControlPilotThreadTest, AnAdCountOfZeroIsOutsideEveryRangeAtEveryPass) {
  set_ad_count(0);
  flags->initialized(true);
  dcf::testing::LogCapture log("ControlPilotThread");
  ControlPilotThread thread(*whitebeet, *charge, stop_event);
  thread.start();
  // Logged once, however many passes meet it.
  ASSERT_TRUE(wait_until([&] { return errors(log) >= 1; }));
  EXPECT_TRUE(logged_error(log, "Invalid control pilot voltage -14.84"));
  EXPECT_EQ(charge->get_cp_state(), std::nullopt);
  EXPECT_EQ(charge->get_cp_voltage(), 0.0);
  EXPECT_EQ(live(), Json::object());
}

TEST_F(ControlPilotThreadTest, AnUnansweredRequestCostsOnePassAndReadingsResume) {
  silence_ad(1);
  set_ad_count(COUNT_B);
  flags->initialized(true);
  dcf::testing::LogCapture log("ControlPilotThread");
  ControlPilotThread thread(*whitebeet, *charge, stop_event);
  thread.start();
  // The exchange waits its 5 s for the answer.
  ASSERT_TRUE(wait_until([&] { return charge->get_cp_state() == ControlPilotState::B; },
                         std::chrono::seconds(20)));
  EXPECT_EQ(errors(log), 1u);
  EXPECT_TRUE(logged_error(log, "Frame reception timed out"));
}

TEST_F(ControlPilotThreadTest, ARefusedRequestStoresNothing) {
  module({"answer", "0x29", "0x4b", "raw", "04", "1000000"});  // MALFORMED_DATA
  flags->initialized(true);
  dcf::testing::LogCapture log("ControlPilotThread");
  ControlPilotThread thread(*whitebeet, *charge, stop_event);
  thread.start();
  ASSERT_TRUE(wait_until([&] { return errors(log) >= 1; }));
  EXPECT_TRUE(logged_error(log, "Module did not accept command mod_id: 0x29, sub_id: 0x4b"));
  EXPECT_EQ(charge->get_cp_state(), std::nullopt);
}

}  // namespace
}  // namespace dcf::evse::threads
