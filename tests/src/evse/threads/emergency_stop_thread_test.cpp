#include "src/evse/threads/emergency_stop_thread.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "log/log_handler.hpp"
#include "src/stm32/stm32.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/thread_waits.hpp"
#include "tests/src/evse/tstates/state_fixture.hpp"

namespace dcf::evse::testing {
namespace {

using dcf::testing::LogCapture;
using morlan::stm32::ParsedAlarm;
using morlan::stm32::PowerModuleFault;
using morlan::stm32::PowerModuleProtection;
using morlan::stm32::Stm32Alarm;
using threads::EmergencyStopThread;
using threads::EmergencyType;
using Lines = std::vector<std::string>;
using Alarms = std::vector<ParsedAlarm>;

constexpr int SESSION_STOPPED = 0x8C;
const ParsedAlarm BUTTON{Stm32Alarm::EMERGENCY_BUTTON_ALARM};

// Pilot voltages of each state in the default ranges.
constexpr double A = 12, B = 9, C = 6, D = 3, E = 0, F = -10;

// The thread of connector 0 on the recording fakes, its steps run by the test.
class EmergencyStopTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    thread = std::make_unique<EmergencyStopThread>(0, wb, *charge, power_stage, *output, stop);
  }
  void TearDown() override {
    thread.reset();
    StateTest::TearDown();
  }

  std::string button() const {
    return config::ConfigHandler::instance().get_dynamic_pty("BASIC", "emergency_button", 0).dump();
  }
  // The thread's lines of `level` and above.
  static Lines lines(const LogCapture& log, int level) {
    Lines out;
    for (const auto& line : log.lines()) {
      if (line.level >= level) {
        out.push_back(line.message);
      }
    }
    return out;
  }

  toolbox::Event stop;
  std::unique_ptr<EmergencyStopThread> thread;
};

TEST_F(EmergencyStopTest, OneStepOfEachCondition) {
  struct Case {
    std::string name;
    Alarms alarms;
    std::optional<double> cp;          // none: no pilot reading
    std::optional<std::string> state;  // none: no switch yet
    bool session_started = false;
    bool charge_stopped = false;
    int stopped_notices = 0;
    std::optional<EmergencyType> latched;
    Lines warnings;
    double pilot_age = 0;                      // s since the pilot reading
    std::optional<double> stream_age = {};     // s since the DC stream's last answer; none: off
    std::optional<double> stage_silence = {};  // s since the power stage's last answer
  };
  const std::string alarm_line = "STM32 alarms detected: ['Stm32Alarm.EMERGENCY_BUTTON_ALARM']";
  const std::string evse = "Detected EVSE emergency condition. ";
  const std::string ev = "Detected EV emergency condition. ";
  std::vector<Case> cases{
      {"nothing", {}, B, "T1", true},
      {"button",
       {BUTTON},
       B,
       "T1",
       true,
       false,
       0,
       EmergencyType::EVSE,
       {alarm_line, evse + "STM32 alarm detected"}},
      {"power-module alarms only",
       {ParsedAlarm(PowerModuleFault::PFC_FAULT),
        ParsedAlarm(PowerModuleProtection::AC_OPEN_PHASE)},
       C,
       "T5",
       true},
      {"two own alarms in their order",
       {ParsedAlarm(PowerModuleFault::PFC_FAULT), ParsedAlarm(Stm32Alarm::OVERHEAT_PCB_ALARM),
        ParsedAlarm(Stm32Alarm::FAN_ALARM)},
       C,
       "T5",
       true,
       false,
       0,
       EmergencyType::EVSE,
       {"STM32 alarms detected: ['Stm32Alarm.OVERHEAT_PCB_ALARM', 'Stm32Alarm.FAN_ALARM']",
        evse + "STM32 alarm detected"}},
      {"pilot A before any state", {}, A, std::nullopt},
      {"pilot A while charging",
       {},
       A,
       "T10",
       true,
       false,
       0,
       EmergencyType::EVSE,
       {evse + "Hose unplugged unexpectedly"}},
      {"stop session before the stop request",
       {},
       C,
       "T10",
       true,
       false,
       1,
       EmergencyType::EV,
       {ev + "Unexpected 'Stop Session' message received"}},
      {"stop session after the stop request", {}, C, "T16", true, true, 1},
      {"stop session before the session", {}, B, "T0", false, false, 1},
      {"pilot D and stop session",
       {},
       D,
       "T10",
       true,
       false,
       1,
       EmergencyType::EV,
       {ev + "Unexpected 'Stop Session' message received"}},
      {"pilot D before the session", {}, D, "T0", false},
      {"pilot F after the stop request", {}, F, "T15", true, true},
      // A session that has no pilot reading, or only an old one, cannot see an unplug.
      {"missing pilot in the session",
       {},
       std::nullopt,
       "T10",
       true,
       false,
       0,
       EmergencyType::EVSE,
       {evse + "Communication module silent: no control-pilot reading"}},
      {"pilot reading too old",
       {},
       C,
       "T10",
       true,
       false,
       0,
       EmergencyType::EVSE,
       {evse + "Communication module silent: no control-pilot reading for 0.80 s"},
       0.8},
      {"pilot reading young enough", {}, C, "T10", true, false, 0, {}, {}, 0.65},
      {"old pilot reading outside a session", {}, B, "T0", false, false, 0, {}, {}, 30},
      {"DC stream unanswered",
       {},
       C,
       "T10",
       true,
       false,
       0,
       EmergencyType::EVSE,
       {evse + "Communication module silent: no DC parameter update answered for 0.80 s"},
       0,
       0.8},
      {"DC stream answered lately", {}, C, "T10", true, false, 0, {}, {}, 0, 0.2},
      {"power stage silent",
       {},
       C,
       "T10",
       true,
       false,
       0,
       EmergencyType::EVSE,
       {evse + "Power stage silent: no answer for 0.60 s"},
       0,
       {},
       0.6},
      {"power stage answered lately", {}, C, "T10", true, false, 0, {}, {}, 0, {}, 0.45},
      {"power stage never answered",
       {},
       C,
       "T10",
       true,
       false,
       0,
       EmergencyType::EVSE,
       {evse + "Power stage silent: no answer yet"},
       0,
       {},
       std::numeric_limits<double>::infinity()},
      {"silent power stage outside a session", {}, B, "T0", false, false, 0, {}, {}, 0, {}, 30},
      {"both kinds",
       {BUTTON},
       E,
       "T10",
       true,
       false,
       0,
       EmergencyType::EV,
       {ev + "CP pilot in faulty state E"}},
      {"alarm and unplug",
       {ParsedAlarm(Stm32Alarm::OVERHEAT_CONTACT_ALARM)},
       A,
       "T10",
       true,
       false,
       0,
       EmergencyType::EVSE,
       {"STM32 alarms detected: ['Stm32Alarm.OVERHEAT_CONTACT_ALARM']",
        evse + "STM32 alarm detected"}},
  };
  for (const char* state : {"TIdle", "T16", "T17", "T25", "T34"}) {
    cases.push_back({std::string("pilot A in ") + state, {}, A, state, true});
  }
  for (const auto& [letter, volts] : {std::pair{"D", D}, {"E", E}, {"F", F}}) {
    cases.push_back({std::string("pilot ") + letter + " in the session",
                     {},
                     volts,
                     "T10",
                     true,
                     false,
                     0,
                     EmergencyType::EV,
                     {ev + "CP pilot in faulty state " + letter}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flags.reset();
    framing::MessageCounter::instance().reset();
    charge->reset();
    thread = std::make_unique<EmergencyStopThread>(0, wb, *charge, power_stage, *output, stop);
    output->rearm();
    if (c.stream_age) {
      flags.set_schedules_sent(true);
      charge->dc_stream_answered();
      clock.advance(*c.stream_age);
    }
    if (c.cp) {
      charge->set_control_pilot(*c.cp);
    }
    clock.advance(c.pilot_age);
    if (c.state) {
      thread->set_current_state(*c.state);
    }
    flags.session_started(c.session_started);
    flags.charge_stopped(c.charge_stopped);
    count(SESSION_STOPPED, c.stopped_notices);
    power_stage.alarms = {c.alarms};
    power_stage.answered_at.reset();
    if (c.stage_silence) {
      power_stage.answered_at = clock.monotonic() - *c.stage_silence;
    }
    const LogCapture log("EmergencyStopThread", log::INFO);
    calls.clear();

    thread->_check_emergency_condition();

    EXPECT_EQ(thread->detected_emergency(), c.latched);
    // An emergency brings the output to 0 A at once, and holds it there.
    EXPECT_EQ(calls.count("set_current(0.000000)"), c.latched ? 1u : 0u);
    EXPECT_EQ(output->stopped(), c.latched.has_value());
    EXPECT_EQ(flags.evse_emergency_stop(), c.latched == EmergencyType::EVSE);
    EXPECT_EQ(flags.ev_emergency_stop(), c.latched == EmergencyType::EV);
    EXPECT_EQ(lines(log, log::WARNING), c.warnings);
    const bool pressed = std::find(c.alarms.begin(), c.alarms.end(), BUTTON) != c.alarms.end();
    EXPECT_EQ(button(), pressed ? "1" : "0");
    config::ConfigHandler::instance().set_dynamic_pty("BASIC", "emergency_button", "0", 0);
  }
}

TEST_F(EmergencyStopTest, TheButtonIsMirroredOnChangesOnlyAndPublished) {
  auto sub = confirmed_subscription(volatile_server(), "whitebeet-flag-change");
  const LogCapture log("EmergencyStopThread", log::INFO);
  power_stage.alarms = {{BUTTON}, {BUTTON}, {}, {}};
  thread->_check_emergency_condition();
  EXPECT_EQ(button(), "1");
  EXPECT_EQ(thread->detected_emergency(), EmergencyType::EVSE);
  const auto published = next_messages(sub, 1);
  ASSERT_EQ(published.size(), 1u);
  const auto set = toolbox::Json::parse(published[0]);
  EXPECT_EQ(set["handling_stm32_int"], true);
  EXPECT_EQ(set["handling_whitebeet_int"], false);

  // Latched: the button is still followed, nothing more is detected.
  thread->_check_emergency_condition();
  thread->_check_emergency_condition();
  EXPECT_EQ(button(), "0");
  thread->_check_emergency_condition();
  // The checks first, the button after them.
  EXPECT_EQ(log.messages(), (Lines{"STM32 alarms detected: ['Stm32Alarm.EMERGENCY_BUTTON_ALARM']",
                                   "Detected EVSE emergency condition. STM32 alarm detected",
                                   "Emergency button status changed for conn 0: 1",
                                   "Emergency button status changed for conn 0: 0"}));
  EXPECT_EQ(thread->detected_emergency(), EmergencyType::EVSE);
  EXPECT_TRUE(stays_quiet(sub));
}

TEST_F(EmergencyStopTest, TheLatchHoldsItsFirstMemberUntilResetAndTheFlagsKeepItSilent) {
  EXPECT_EQ(thread->detected_emergency(), std::nullopt);
  thread->reset();
  EXPECT_EQ(thread->detected_emergency(), std::nullopt);
  EXPECT_EQ(thread->current_state(), std::nullopt);
  thread->set_current_state("T10");
  thread->set_current_state("T12");
  EXPECT_EQ(thread->current_state(), "T12");

  flags.session_started(true);
  charge->set_control_pilot(D);
  thread->_check_emergency_condition();
  EXPECT_EQ(thread->detected_emergency(), EmergencyType::EV);
  EXPECT_EQ(thread->detected_emergency(), EmergencyType::EV);

  // A station condition while the car's is latched changes nothing.
  power_stage.alarms = {{ParsedAlarm(Stm32Alarm::FAN_ALARM)}};
  thread->_check_emergency_condition();
  EXPECT_EQ(thread->detected_emergency(), EmergencyType::EV);

  // Reset with the session's flag still set: every condition stays silent.
  const LogCapture log("EmergencyStopThread", log::WARNING);
  thread->reset();
  count(SESSION_STOPPED);
  charge->set_control_pilot(A);
  for (int i = 0; i < 3; ++i) {
    thread->_check_emergency_condition();
  }
  EXPECT_EQ(thread->detected_emergency(), std::nullopt);
  EXPECT_EQ(log.messages(), Lines{});
  EXPECT_EQ(thread->current_state(), "T12");
  EXPECT_FALSE(flags.evse_emergency_stop());
}

TEST_F(EmergencyStopTest, FailedAlarmReadsKeepTheButtonAndLatchAtTheFifthInASession) {
  config::ConfigHandler::instance().set_dynamic_pty("BASIC", "emergency_button", "1", 0);
  calls.fail("get_alarms(", std::make_exception_ptr(
                                morlan::stm32::SpiException("Error in STM32 SPI communications.")));
  LogCapture log("EmergencyStopThread", log::INFO);

  // Outside a session no count of failures is an emergency.
  for (int i = 0; i < 6; ++i) {
    thread->_check_emergency_condition();
  }
  EXPECT_EQ(thread->detected_emergency(), std::nullopt);
  EXPECT_EQ(button(), "1");
  ASSERT_EQ(log.lines().size(), 6u);
  EXPECT_EQ(log.lines()[0].level, log::ERROR);
  EXPECT_TRUE(log.lines()[0].message.starts_with(
      "Failed to get STM32 alarms. Error in STM32 SPI communications."));

  // A good read starts the count again; then four failures in a session are not yet enough.
  calls.clear_failures();
  power_stage.alarms = {{BUTTON}};
  flags.session_started(true);
  charge->set_control_pilot(C);     // the module is read meanwhile
  flags.evse_emergency_stop(true);  // keeps the button's alarm from latching
  thread->_check_emergency_condition();
  flags.evse_emergency_stop(false);
  calls.fail("get_alarms(", std::make_exception_ptr(
                                morlan::stm32::SpiException("Error in STM32 SPI communications.")));
  for (int i = 0; i < 4; ++i) {
    thread->_check_emergency_condition();
  }
  EXPECT_EQ(thread->detected_emergency(), std::nullopt);
  log.clear();
  thread->_check_emergency_condition();
  EXPECT_EQ(thread->detected_emergency(), EmergencyType::EVSE);
  EXPECT_TRUE(flags.evse_emergency_stop());
  EXPECT_EQ(log.messages().back(), "Detected EVSE emergency condition. STM32 alarms unreadable");
  EXPECT_EQ(button(), "1");

  // After the session's stop it is not.
  flags.reset();
  thread->reset();
  flags.session_started(true);
  flags.session_stopped(true);
  thread->_check_emergency_condition();
  EXPECT_EQ(thread->detected_emergency(), std::nullopt);
}

TEST_F(EmergencyStopTest, AFailingButtonMirrorLeavesBothChecksRunning) {
  struct Case {
    Alarms alarms;
    double cp;
    EmergencyType latched;
  };
  for (const auto& c : {Case{{ParsedAlarm(Stm32Alarm::FAN_ALARM)}, B, EmergencyType::EVSE},
                        Case{{}, D, EmergencyType::EV}}) {
    SCOPED_TRACE(c.cp);
    flags.reset();
    thread->reset();
    // A stored value that is no number.
    config::ConfigHandler::instance().set_dynamic_pty("BASIC", "emergency_button", "pressed", 0);
    flags.session_started(true);
    charge->set_control_pilot(c.cp);
    power_stage.alarms = {c.alarms};
    const LogCapture log("EmergencyStopThread", log::ERROR);
    thread->_check_emergency_condition();
    EXPECT_EQ(thread->detected_emergency(), c.latched);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_TRUE(log.messages()[0].starts_with("Unexpected exception. invalid literal for int()"))
        << log.messages()[0];
  }
}

TEST_F(EmergencyStopTest, OnceTheOutputIsStoppedOnlyThePilotsSilenceIsAnEmergency) {
  struct Case {
    const char* name;
    bool old_pilot;
    bool old_stream;
    bool old_stage;
    bool latched;
  };
  for (const Case& c : {Case{"DC stream unanswered", false, true, false, false},
                        Case{"power stage silent", false, false, true, false},
                        Case{"pilot reading too old", true, false, false, true}}) {
    SCOPED_TRACE(c.name);
    flags.reset();
    charge->reset();
    thread = std::make_unique<EmergencyStopThread>(0, wb, *charge, power_stage, *output, stop);
    output->rearm();
    output->stop("the station's stop");
    flags.session_started(true);
    flags.set_schedules_sent(true);
    if (c.old_pilot) {
      charge->set_control_pilot(C);
    }
    if (c.old_stream) {
      charge->dc_stream_answered();
    }
    clock.advance(0.8);
    if (!c.old_pilot) {
      charge->set_control_pilot(C);
    }
    if (!c.old_stream) {
      charge->dc_stream_answered();
    }
    power_stage.answered_at = clock.monotonic() - (c.old_stage ? 0.8 : 0.0);
    thread->_check_link_silence();
    EXPECT_EQ(thread->detected_emergency().has_value(), c.latched);
  }
}

// The main loop's failed exchange with the stage: an emergency during a session only, and only
// while nothing is latched or flagged; the output at 0 A at once.
TEST_F(EmergencyStopTest, AFailedExchangeOfTheMainLoopLatchesTheStagesSilenceInASession) {
  struct Case {
    const char* name;
    bool started;
    bool stopped;
    bool flagged;
    bool latched;
  };
  for (const Case& c : {Case{"no session", false, false, false, false},
                        Case{"session stopped", true, true, false, false},
                        Case{"emergency flagged", true, false, true, false},
                        Case{"session running", true, false, false, true}}) {
    SCOPED_TRACE(c.name);
    flags.reset();
    thread->reset();
    output->rearm();
    flags.session_started(c.started);
    flags.session_stopped(c.stopped);
    flags.evse_emergency_stop(c.flagged);
    power_stage.answered_at = clock.monotonic() - 0.4;
    const LogCapture log("EmergencyStopThread", log::WARNING);
    EXPECT_EQ(thread->name_power_stage_failure(), c.latched);
    EXPECT_EQ(thread->detected_emergency().has_value(), c.latched);
    EXPECT_EQ(output->stopped(), c.latched);
    if (c.latched) {
      EXPECT_EQ(log.messages(),
                Lines{"Detected EVSE emergency condition. Power stage silent: an exchange failed "
                      "after all its attempts, no answer for 0.40 s"});
      EXPECT_TRUE(flags.evse_emergency_stop());
      // Latched once: a second failure names nothing more.
      EXPECT_FALSE(thread->name_power_stage_failure());
    }
  }
}

// Holds every alarm read until released, as a power stage that does not answer holds the link.
class StuckStage : public dcf::testing::FakePowerStage {
 public:
  using FakePowerStage::FakePowerStage;
  std::vector<ParsedAlarm> get_alarms() override {
    release.wait(std::chrono::seconds(30));
    return FakePowerStage::get_alarms();
  }
  toolbox::Event release;
};

TEST_F(EmergencyStopTest, ASilenceIsJudgedWhileTheAlarmReadIsStuck) {
  StuckStage stage(calls);
  PowerOutput stage_output(stage, *charge);
  EmergencyStopThread stuck(0, wb, *charge, stage, stage_output, stop);
  flags.session_started(true);
  charge->set_control_pilot(C);
  stage.answered_at = clock.monotonic();
  stuck.start();
  clock.advance(0.6);
  charge->set_control_pilot(C);  // the module still answers
  // The latch shows the emergency first, then stops the output, then sets the flag.
  dcf::testing::wait_until([&] { return flags.evse_emergency_stop(); }, std::chrono::seconds(10));
  EXPECT_TRUE(stuck.detected_emergency().has_value());
  EXPECT_TRUE(stage_output.stopped());
  EXPECT_TRUE(flags.evse_emergency_stop());
  stage.release.set();
  stop.set();
  stuck.join();
}

TEST_F(EmergencyStopTest, TheWatchSleepsBetweenSessionsAndJudgesOnceOneStarts) {
  StuckStage stage(calls);  // the step stays in its first alarm read: only the watch can latch
  PowerOutput stage_output(stage, *charge);
  EmergencyStopThread stuck(0, wb, *charge, stage, stage_output, stop);
  charge->set_control_pilot(B);
  stuck.start();
  const bool asleep = dcf::testing::wait_until(
      [] {
        const auto watch = dcf::testing::threads_named("EmergencyWatch");
        return watch.size() == 1 && dcf::testing::waits_without_timeout(watch.front());
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(asleep);
  EXPECT_FALSE(stuck.detected_emergency().has_value());

  // The stage went silent before the session started; the module still answers.
  stage.answered_at = clock.monotonic();
  clock.advance(0.6);
  charge->set_control_pilot(C);
  flags.session_started(true);
  dcf::testing::wait_until([&] { return flags.evse_emergency_stop(); }, std::chrono::seconds(10));
  EXPECT_TRUE(stuck.detected_emergency().has_value());
  EXPECT_TRUE(flags.evse_emergency_stop());
  stage.release.set();
  stop.set();
  stuck.join();
}

// Sets the stop event from inside its first alarm read.
class StoppingStage : public dcf::testing::FakePowerStage {
 public:
  StoppingStage(dcf::testing::DeviceCalls& calls, toolbox::Event& stop)
      : FakePowerStage(calls), _stop(stop) {}
  std::vector<ParsedAlarm> get_alarms() override {
    _stop.set();
    return FakePowerStage::get_alarms();
  }

 private:
  toolbox::Event& _stop;
};

TEST_F(EmergencyStopTest, TheStopEndsTheThreadBeforeOrAfterOneWholeStep) {
  // Set before the start: no step.
  stop.set();
  thread->start();
  thread->join();
  EXPECT_EQ(calls.count("get_alarms("), 0u);

  // Set during a step: that step completes (the alarm is latched) and no other follows.
  stop.clear();
  StoppingStage stage(calls, stop);
  stage.alarms = {{BUTTON}};
  PowerOutput stage_output(stage, *charge);
  EmergencyStopThread stopping(0, wb, *charge, stage, stage_output, stop);
  stopping.start();
  stopping.join();
  EXPECT_EQ(calls.count("get_alarms("), 1u);
  EXPECT_EQ(stopping.detected_emergency(), EmergencyType::EVSE);
}

}  // namespace
}  // namespace dcf::evse::testing
