#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/handler.hpp"
#include "src/evse/threads/emergency_stop_thread.hpp"
#include "tests/fixtures/connector.hpp"
#include "tests/fixtures/log_capture.hpp"

namespace dcf::evse::threads {
namespace {

using dcf::testing::LogCapture;
using Lines = std::vector<std::string>;

// The alarm word: power-module faults in bytes 0-1, the board's own alarms in bytes 6-7.
const std::string NO_ALARM = "0000000000000000";
const std::string BUTTON = "0000000000000020";
const std::string CONTACT_HEAT = "0000000000000002";
const std::string MODULE_FAULTS = "0008000000100000";  // PFC_FAULT, AC_OPEN_PHASE

constexpr double A = 12, B = 9, C = 6, D = 3, E = 0, F = -10;

class EmergencyOnBoardTest : public dcf::testing::ConnectorTest {
 protected:
  std::string button() const {
    return config::ConfigHandler::instance().get_dynamic_pty("BASIC", "emergency_button", 0).dump();
  }
  // The thread's lines from info up; an error line up to its first line end.
  static Lines lines(const LogCapture& log) {
    Lines out;
    for (const auto& line : log.lines()) {
      out.push_back(line.message.substr(0, line.message.find('\n')));
    }
    return out;
  }
};

// Steps of one thread, made one by one, on the simulated board's alarm word; between the rows the
// test plays the charging process (state switches, session flags, reset of latch and flags).
TEST_F(EmergencyOnBoardTest, StepsOnTheBoardsAlarms) {
  // The link's pauses between failed attempts pass on the manual clock.
  const platform::ScopedClock scoped(clock);
  EmergencyStopThread thread(conn_id, *whitebeet, *charge, *spi_stm32, *output, stop_event);
  auto new_session = [&] {
    thread.reset();
    flags->reset();
    msg_counter.reset();
  };
  auto in_session = [&](double cp, const char* state, bool charge_stopped = false) {
    new_session();
    charge->set_control_pilot(cp);
    thread.set_current_state(state);
    flags->session_started(true);
    flags->charge_stopped(charge_stopped);
  };
  auto count_stop_session = [&] { msg_counter.register_msg(0x27, 0x8C); };
  const std::string alarm_seen = "STM32 alarms detected: ['Stm32Alarm.EMERGENCY_BUTTON_ALARM']";
  const std::string evse = "Detected EVSE emergency condition. ";
  const std::string ev = "Detected EV emergency condition. ";
  const std::string failed_read = "Failed to get STM32 alarms. Error in STM32 SPI communications.";

  struct Step {
    std::string name;
    std::function<void()> act;
    std::optional<EmergencyType> latched;
    std::string button;
    Lines lines;
    // The session flag set, when not that of the latch.
    std::optional<EmergencyType> flag = std::nullopt;
  };
  std::vector<Step> steps{
      {"nothing", [] {}, {}, "0", {}},
      {"button pressed",
       [&] { set_alarms(BUTTON); },
       EmergencyType::EVSE,
       "1",
       {alarm_seen, evse + "STM32 alarm detected",
        "Emergency button status changed for conn 0: 1"}},
      {"released while latched",
       [&] { set_alarms(NO_ALARM); },
       EmergencyType::EVSE,
       "0",
       {"Emergency button status changed for conn 0: 0"}},
      {"power-module alarms only",
       [&] {
         new_session();
         set_alarms(MODULE_FAULTS);
       },
       {},
       "0",
       {}},
      {"pilot A before any state",
       [&] {
         set_alarms(NO_ALARM);
         charge->set_control_pilot(A);
       },
       {},
       "0",
       {}},
      {"pilot A in T10",
       [&] { in_session(A, "T10"); },
       EmergencyType::EVSE,
       "0",
       {evse + "Hose unplugged unexpectedly"}},
      {"stop session before the stop request",
       [&] {
         in_session(C, "T10");
         count_stop_session();
       },
       EmergencyType::EV,
       "0",
       {ev + "Unexpected 'Stop Session' message received"}},
      {"stop session after the stop request",
       [&] {
         in_session(C, "T16", true);
         count_stop_session();
       },
       {},
       "0",
       {}},
      {"both kinds",
       [&] {
         in_session(D, "T10");
         set_alarms(BUTTON);
       },
       EmergencyType::EV,
       "1",
       {ev + "CP pilot in faulty state D", "Emergency button status changed for conn 0: 1"}},
      {"alarm and unplug",
       [&] { in_session(A, "T10"); },
       EmergencyType::EVSE,
       "1",
       {alarm_seen, evse + "STM32 alarm detected"}},
      {"after reset with the flag still set",
       [&] { thread.reset(); },
       {},
       "1",
       {},
       EmergencyType::EVSE},
      {"failing reads keep the button",
       [&] {
         in_session(C, "T10");
         board_answers(false);
       },
       {},
       "1",
       {failed_read}},
      // The pilot is read meanwhile: the module's link is not the one failing.
      {"second", [&] { charge->set_control_pilot(C); }, {}, "1", {failed_read}},
      {"third", [&] { charge->set_control_pilot(C); }, {}, "1", {failed_read}},
      {"fourth", [&] { charge->set_control_pilot(C); }, {}, "1", {failed_read}},
      {"fifth",
       [&] { charge->set_control_pilot(C); },
       EmergencyType::EVSE,
       "1",
       {failed_read, evse + "STM32 alarms unreadable"}},
      {"answering again",
       [&] {
         new_session();
         board_answers(true);
         set_alarms(NO_ALARM);
       },
       {},
       "0",
       {"Emergency button status changed for conn 0: 0"}},
  };
  for (const auto* state : {"TIdle", "T16", "T17", "T25", "T34"}) {
    steps.push_back(
        {std::string("pilot A in ") + state, [&, state] { in_session(A, state); }, {}, "0", {}});
  }
  for (const auto& [letter, volts] : {std::pair{"D", D}, {"E", E}, {"F", F}}) {
    steps.push_back({std::string("pilot ") + letter + " in the session",
                     [&, volts] { in_session(volts, "T10"); },
                     EmergencyType::EV,
                     "0",
                     {ev + "CP pilot in faulty state " + letter}});
    steps.push_back({std::string("pilot ") + letter + " after the stop request",
                     [&, volts] { in_session(volts, "T15", true); },
                     {},
                     "0",
                     {}});
    steps.push_back({std::string("pilot ") + letter + " before the session",
                     [&, volts] {
                       new_session();
                       charge->set_control_pilot(volts);
                     },
                     {},
                     "0",
                     {}});
  }

  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    const LogCapture log("EmergencyStopThread", log::INFO);
    thread._check_emergency_condition();
    EXPECT_EQ(thread.detected_emergency(), step.latched);
    const auto flag = step.flag ? step.flag : step.latched;
    EXPECT_EQ(flags->evse_emergency_stop(), flag == EmergencyType::EVSE);
    EXPECT_EQ(flags->ev_emergency_stop(), flag == EmergencyType::EV);
    EXPECT_EQ(button(), step.button);
    EXPECT_EQ(lines(log), step.lines);
  }
}

}  // namespace
}  // namespace dcf::evse::threads
