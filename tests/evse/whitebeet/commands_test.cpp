#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "src/config/property_tables.hpp"
#include "src/evse/comm_module/warning.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "tests/evse/whitebeet/driver_fixture.hpp"
#include "tests/evse/whitebeet/test_clock.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::whitebeet {
namespace {

using comm_module::Warning;
using dcf::testing::LogCapture;
using dcf::testing::wait_until;

class CommandsTest : public testing::DriverFixture {
 protected:
  template <typename F>
  std::string warning_of(F call) {
    try {
      call();
    } catch (const Warning& e) {
      return e.what();
    }
    return "(no Warning)";
  }
};

TEST_F(CommandsTest, RequestPayloadsAndRefusalsThatSendNothing) {
  Whitebeet& wb = driver();
  wb.controlPilotSetMode(1);
  for (const Number duty : {Number(100), Number(5), Number(0), Number(5.55)}) {
    wb.controlPilotSetDutyCycle(duty);
  }
  EXPECT_EQ(payloads(0x29, 0x40), std::vector<std::string>{"01"});
  EXPECT_EQ(payloads(0x29, 0x44), (std::vector<std::string>{"03e8", "0032", "0000", "0037"}));

  const std::size_t before = requests().size();
  EXPECT_THROW(wb.controlPilotSetMode(2), dcf::ValueError);
  {
    LogCapture capture("Whitebeet", log::INFO);
    try {
      wb.controlPilotSetDutyCycle(100.5);
      ADD_FAILURE();
    } catch (const dcf::ValueError& e) {
      EXPECT_STREQ(e.what(), "Duty cycle parameter needs to be between 0 and 100");
    }
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Setting CP duty cycle to 100.5%"});
  }
  EXPECT_EQ(wb.controlPilotSetResistorValue(2), std::nullopt);
  EXPECT_THROW(wb.networkConfigSetPortMirrorState(1.0), dcf::ValueError);
  EXPECT_THROW(wb.slac_set_validation_cfg(256), dcf::OverflowError);
  EXPECT_THROW(wb.slacStart(2), dcf::ValueError);
  EXPECT_EQ(requests().size(), before);
}

TEST_F(CommandsTest, SetDateSendsTheLocalTime) {
  Whitebeet& wb = driver();
  ::setenv("TZ", "Europe/Madrid", 1);
  ::tzset();
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 4;
  local.tm_mday = 1;
  local.tm_hour = 12;
  local.tm_min = 34;
  local.tm_sec = 56;
  local.tm_isdst = -1;
  const double wall = static_cast<double>(std::mktime(&local)) + 0.999;
  testing::PauseClock clock(wall);
  LogCapture capture("Whitebeet", log::INFO);
  {
    platform::ScopedClock scoped(clock);
    wb.set_date();
  }
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(payloads(0x12, 0x40), std::vector<std::string>{"0007e805010c2238"});
  EXPECT_EQ(capture.messages().back(), "Date set to 2024-05-01T12:34:56Z");
}

TEST_F(CommandsTest, MalformedAndOutOfRangeAnswers) {
  Whitebeet& wb = driver();
  const struct {
    std::uint8_t sub;
    std::string raw;
    std::function<void()> call;
    std::string text;
  } cases[] = {
      {0x45, "0003e9", [&] { wb.controlPilotGetDutyCycle(); },
       "Module returned invalid duty cycle 100.1"},
      {0x45, "0003", [&] { wb.controlPilotGetDutyCycle(); },
       "Module returned malformed message with length 2"},
      {0x41, "0002", [&] { wb.controlPilotGetMode(); }, "Module returned invalid mode 2"},
      {0x48, "0007", [&] { wb.controlPilotGetState(); }, "Module returned invalid state 7"},
      {0x47, "0005", [&] { wb.controlPilotGetResistorValue(); }, "Module returned invalid state 5"},
      {0x47, "00", [&] { wb.controlPilotGetResistorValue(); },
       "Module returned malformed message with length 1"},
      {0x4B, "00000e9e", [&] { wb.controlPilotGetADValue(); },
       "Module returned malformed message with length 04"},
      {0x4B, "00" + std::string(32, '0'), [&] { wb.controlPilotGetADValue(); },
       "Module returned malformed message with length 11"},
      {0x46, "0000", [&] { wb.controlPilotSetResistorValue(1); },
       "Module returned malformed message with length 2"},
      {0x42, "04", [&] { wb.controlPilotStart(); }, "CP module did not accept our start command"},
      {0x43, "04", [&] { wb.controlPilotStop(); }, "CP module did not accept our stop command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    control({"answer", "0x29", std::to_string(c.sub), "raw", c.raw});
    EXPECT_EQ(warning_of(c.call), c.text);
  }
  control({"answer", "0x29", "0x42", "raw", "-"});
  EXPECT_THROW(wb.controlPilotStart(), dcf::IndexError);
  EXPECT_FALSE(flags().cp_started());
  control({"answer", "0x29", "0x45", "raw", "0003e8"});
  EXPECT_DOUBLE_EQ(wb.controlPilotGetDutyCycle(), 100.0);
  control({"answer", "0x29", "0x41", "raw", "00ff"});
  EXPECT_EQ(wb.controlPilotGetMode(), 255);
  control({"answer", "0x29", "0x48", "raw", "0006"});
  EXPECT_EQ(wb.controlPilotGetState(), 6);
  EXPECT_EQ(wb.controlPilotSetResistorValue(1), 0);
}

TEST_F(CommandsTest, StartAndStopAnswersAndTheFlag) {
  Whitebeet& wb = driver();
  LogCapture capture("Whitebeet", log::WARNING);
  wb.controlPilotStart();  // 0
  EXPECT_TRUE(flags().cp_started());
  wb.controlPilotStart();  // 5: already
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"CP service was already started"});
  wb.controlPilotStop();
  EXPECT_FALSE(flags().cp_started());
  wb.controlPilotStop();
  EXPECT_EQ(capture.messages().back(), "CP service was already stopped");
}

TEST_F(CommandsTest, ADValueOfEachPilotState) {
  Whitebeet& wb = driver();
  wb.controlPilotStart();
  const struct {
    const char* state;
    double volts;
  } cases[] = {{"A", 11.997624}, {"B", 8.999728},  {"C", 6.001832},
               {"D", 2.996764},  {"E", -0.001132}, {"F", -11.999888}};
  // The station's default pilot bands, first match wins.
  toolbox::Json bands =
      morlan::config::make_cfg(utils::InstallationSettings{})["BASIC"]["cp_range"]["default"];
  if (bands.is_string()) {
    bands = toolbox::Json::parse(bands.get<std::string>());
  }
  const auto band_of = [&](double volts) {
    for (const auto& [state, band] : bands.items()) {
      if (volts >= band["min"].get<double>() && volts <= band["max"].get<double>()) {
        return state;
      }
    }
    return std::string("none");
  };
  for (const auto& c : cases) {
    control({"car", "pilot", c.state});
    const double volts = wb.controlPilotGetADValue();
    EXPECT_NEAR(volts, c.volts, 1e-6) << c.state;
    EXPECT_EQ(band_of(volts), c.state);
  }
  // Each change of the car's state was notified; the newest waits, once.
  ASSERT_TRUE(wait_until([&] {
    bool waiting = false;
    wb.framing.frame_backlog().for_each([&](const Frame& f) { waiting |= f.sub_id() == 0x81; });
    return waiting;
  }));
  EXPECT_EQ(wb.controlPilotStateChange(), 5);
  EXPECT_EQ(wb.controlPilotStateChange(), std::nullopt);
  // A notification without its state byte.
  module().inject_frame(0x29, 0x81, 0xFF, {});
  ASSERT_TRUE(wait_until([&] {
    return warning_of([&] { wb.controlPilotStateChange(); }) ==
           "Module returned malformed message with length 0";
  }));
}

TEST_F(CommandsTest, Slac) {
  Whitebeet& wb = driver();
  // STARTING once, then STARTED_BUT_NOT_RUNNING.
  control({"answer", "0x28", "0x45", "raw", "0002"});
  control({"answer", "0x28", "0x45", "raw", "0003"});
  {
    testing::PauseClock clock;
    platform::ScopedClock scoped(clock);
    wb.slacStart(1);
    EXPECT_EQ(clock.pauses(), std::vector<double>{0.5});
  }
  EXPECT_TRUE(flags().slac_started());
  {
    // Always RUNNING: the time-out.
    control({"answer", "0x28", "0x45", "raw", "0004", "100"});
    testing::PauseClock clock;
    platform::ScopedClock scoped(clock);
    EXPECT_EQ(warning_of([&] { wb.slacStart(1); }), "SLAC module did not start after 10 seconds");
    EXPECT_EQ(warning_of([&] { wb.slacStart(1, 0); }), "SLAC module did not start after 0 seconds");
    control({"answer", "0x28", "0x45", "clear"});
  }
  control({"answer", "0x28", "0x45", "raw", "0007"});
  EXPECT_EQ(warning_of([&] { wb.slac_get_state(); }), "Invalid SLAC state");
  control({"answer", "0x28", "0x43", "raw", "02"});
  EXPECT_EQ(warning_of([&] { wb.slacStop(); }), "SLAC module did not accept our stop command");
}

TEST_F(CommandsTest, AMatchingCarAndAFailingCar) {
  for (const bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds);
    Whitebeet& wb = succeeds ? driver() : fresh_driver();
    control({"car", "matching", succeeds ? "ok" : "fail", "0.2"});
    control({"car", "pilot", "B"});
    wb.slac_set_validation_cfg(0);
    // The module's service starts within a second; slacStart's own pauses run on real time here.
    wb.slacStart(1, 5);
    wb.slacStartMatching();
    EXPECT_EQ(wb.slac_get_state(), SLACState::RUNNING);
    wb.controlPilotSetDutyCycle(5);
    std::optional<bool> outcome;
    ASSERT_TRUE(wait_until([&] { return (outcome = wb.slacMatch()).has_value(); }));
    EXPECT_EQ(*outcome, succeeds);
    EXPECT_EQ(wb.slac_get_state(), succeeds ? SLACState::READY : SLACState::FAILURE);
    EXPECT_EQ(flags().slac_completed(), true);  // set by the first, succeeding car
    wb.slacStop();
    LogCapture capture("Whitebeet", log::WARNING);
    wb.slacStop();  // already stopped: 16
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"SLAC module was already stopped"});
    control({"car", "pilot", "A"});
  }
}

TEST_F(CommandsTest, VersionAnswers) {
  Whitebeet& wb = driver();
  const std::string v = "5630325f30315f3031";  // V02_01_01
  const struct {
    std::string raw;
    std::string version;  // or the error
    bool ok;
  } cases[] = {
      {"0009" + v, "V02_01_01", true},
      {"0009" + v + "aabb", "V02_01_01", true},
      {"000141", "A", true},
      {"00", "Less payload than expected!", false},
      {"0009" + v.substr(0, 10), "Less payload than expected!", false},
      {"0000", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    control({"answer", "0x10", "0x41", "raw", c.raw});
    if (c.ok) {
      EXPECT_EQ(wb.systemGetVersion(), c.version);
    } else {
      EXPECT_EQ(warning_of([&] { wb.systemGetVersion(); }), c.version);
    }
  }
  EXPECT_EQ(wb.systemGetVersion(), "V02_01_01");  // the model's own answer
  control({"answer", "0x10", "0x41", "raw", "0002c328"});
  EXPECT_THROW(wb.systemGetVersion(), dcf::ValueError);
}

}  // namespace
}  // namespace dcf::evse::whitebeet
