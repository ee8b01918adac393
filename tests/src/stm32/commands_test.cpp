// The power-stage commands against the board model.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/stm32/link_fixture.hpp"

namespace dcf::morlan::stm32::testing {
namespace {

using dcf::testing::LogCapture;

class Commands : public LinkTest {
 protected:
  // The data bytes (hex) of every set-point write the board got since the last call.
  std::vector<std::string> new_set_points() {
    std::vector<std::string> sent;
    const auto lines = trace();
    for (std::size_t i = _seen; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (l.rfind("spi0.0 write 222c04", 0) == 0) {
        sent.push_back(l.substr(std::string("spi0.0 write 222c040000").size() - 2, 6));
      }
    }
    _seen = lines.size();
    return sent;
  }
  std::size_t _seen = 0;
};

TEST_F(Commands, CodingAndCaching) {
  struct Step {
    std::string what;
    std::function<void(SpiStm32&)> act;
    std::vector<std::string> sent;  // command id + two data bytes, in hex
  };
  const std::vector<Step> steps = {
      {"4.35 V sends 43 tenths", [](SpiStm32& l) { EXPECT_TRUE(l.set_voltage(4.35)); }, {"00002b"}},
      {"400.0 twice is sent once",
       [](SpiStm32& l) {
         EXPECT_TRUE(l.set_voltage(400.0));
         EXPECT_TRUE(l.set_voltage(400.0));
       },
       {"000fa0"}},
      {"400 after 400.0 is not sent", [](SpiStm32& l) { EXPECT_TRUE(l.set_voltage(400)); }, {}},
      {"400.01 codes like 400.0 but is sent",
       [](SpiStm32& l) { l.set_voltage(400.01); },
       {"000fa0"}},
      {"399.99 truncates", [](SpiStm32& l) { l.set_voltage(399.99); }, {"000f9f"}},
      {"a current", [](SpiStm32& l) { EXPECT_TRUE(l.set_current(12.5)); }, {"01007d"}},
      {"state 11 keeps the cache",
       [](SpiStm32& l) {
         l.set_state(11);
         l.set_current(12.5);
       },
       {}},
      {"state 35 empties it",
       [](SpiStm32& l) {
         l.set_state(35);
         l.set_current(12.5);
       },
       {"01007d"}},
      {"a reset empties it",
       [](SpiStm32& l) {
         l.hardware_reset();
         EXPECT_TRUE(dcf::testing::wait_until([&] { return l.poll_ready(); }));
         l.set_current(12.5);
       },
       {"01007d"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    new_set_points();
    step.act(*link);
    EXPECT_EQ(new_set_points(), step.sent);
  }
}

TEST_F(Commands, ARefusedWriteKeepsTheCacheAsItWas) {
  EXPECT_TRUE(link->set_current(10));
  board({"set", "status", "1"});
  EXPECT_FALSE(link->set_current(20));
  EXPECT_EQ(link->last_sent().current, 10.0);
  EXPECT_FALSE(link->set_state(35));  // refused, and the cache is emptied all the same
  EXPECT_FALSE(link->last_sent().current);
  EXPECT_FALSE(link->get_voltage());
  EXPECT_FALSE(link->get_state());
  EXPECT_FALSE(link->get_version());
  LogCapture log("SpiStm32", dcf::log::WARNING);
  EXPECT_TRUE(link->get_alarms().empty());
  EXPECT_TRUE(log.contains(dcf::log::WARNING, "Could not get alarms from STM32"));
  board({"set", "status", "0"});
  new_set_points();
  board({"bad_crc", "3"});
  EXPECT_THROW(link->set_current(30), SpiException);
  EXPECT_FALSE(link->last_sent().current);
}

// A zero the silent stage never took stays owed: the stage's next answer, to whatever exchange
// of any process, brings it the zeros before anything else is written, current first. What the
// stage takes of a kind afterwards, and its reset, owe nothing more.
TEST_F(Commands, AnUnacknowledgedZeroGoesOutAtTheStagesNextAnswer) {
  const auto written = [&] {
    std::vector<std::string> found;
    std::istringstream lines(board({"writes"}));
    for (std::string stamp, reg, value; lines >> stamp >> reg >> value;) {
      found.push_back(reg + " " + value);
    }
    board({"writes", "clear"});
    return found;
  };
  using Writes = std::vector<std::string>;
  ASSERT_TRUE(link->set_voltage(400));
  ASSERT_TRUE(link->set_current(50));
  written();
  board({"reply", "none"});
  EXPECT_THROW(link->set_current(0), SpiException);
  EXPECT_THROW(link->set_voltage(0), SpiException);
  EXPECT_THROW(link->get_alarms(), SpiException);  // still silent: nothing owed is taken
  EXPECT_EQ(board({"get", "current_set"}), "500");

  board({"reply", "normal"});
  const pid_t child = dcf::testing::start_child([&] { return link->get_state() == 35 ? 0 : 1; });
  EXPECT_EQ(dcf::testing::wait_child(child), 0);
  EXPECT_EQ(written(), (Writes{"current_set 0", "voltage_set 0"}));
  link->get_voltage();  // taken once: owed no more
  EXPECT_EQ(written(), Writes{});

  // Refused while answering: owed as well, until the stage takes a current set-point.
  board({"set", "status", "1"});
  EXPECT_FALSE(link->set_current(0));
  board({"set", "status", "0"});
  board({"set", "current_set", "500"});
  written();
  board({"reply", "none"});
  EXPECT_THROW(link->get_state(), SpiException);
  board({"reply", "normal"});
  EXPECT_TRUE(link->set_state(6));
  EXPECT_EQ(written(), (Writes{"state 6", "current_set 0"}));
  ASSERT_TRUE(link->set_current(20));
  board({"reply", "none"});
  EXPECT_THROW(link->set_current(0), SpiException);
  board({"reply", "normal"});
  // The first reply after the silence may be the stage's leftover: the zero goes after it, and
  // the next set-point is sent again; one the stage takes settles what was owed.
  EXPECT_TRUE(link->set_current(30));
  EXPECT_TRUE(link->set_current(30));
  EXPECT_TRUE(link->set_current(30));
  EXPECT_EQ(written(),
            (Writes{"current_set 200", "current_set 300", "current_set 0", "current_set 300"}));
  board({"reply", "none"});
  EXPECT_THROW(link->set_current(0), SpiException);
  board({"reply", "normal"});
  link->hardware_reset();
  EXPECT_TRUE(dcf::testing::wait_until([&] { return link->poll_ready(); }));
  link->get_state();
  // The reset's own zero, and nothing sent after it.
  EXPECT_EQ(written(), Writes{"current_set 0"});
}

// The output that an ended process left on its set-points ends where the stage takes a current
// set-point, the owed zero its next answer brings included, or where it is reset; the first of
// these counts, for the process that asks later.
TEST_F(Commands, TheOutputAProcessLeftEndsAtTheFirstCurrentTheStageTakesOrAtItsReset) {
  EXPECT_FALSE(link->left_output().has_value());
  ASSERT_TRUE(link->set_current(50));
  struct Row {
    const char* what;
    std::function<void()> end;
  };
  const std::vector<Row> rows = {
      {"the owed zero at the next answer", [&] { link->get_state(); }},
      {"a current set-point taken", [&] { EXPECT_TRUE(link->set_current(10)); }},
      {"a reset", [&] { link->hardware_reset(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    board({"set", "current_set", "500"});
    link->forget_set_points();
    board({"reply", "none"});
    link->output_left(4242, platform::clock().monotonic());
    EXPECT_TRUE(link->zero_owed());
    EXPECT_THROW(link->get_state(), SpiException);
    const auto left = link->left_output();
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->pid, 4242);
    EXPECT_FALSE(left->ended_at.has_value());
    board({"reply", "normal"});
    const double before = platform::clock().monotonic();
    row.end();
    const pid_t child = dcf::testing::start_child([&] {
      const auto ended = link->left_output();
      return ended && ended->ended_at && *ended->ended_at >= before ? 0 : 1;
    });
    EXPECT_EQ(dcf::testing::wait_child(child), 0);
    const double ended_at = link->left_output()->ended_at.value_or(0);
    EXPECT_TRUE(dcf::testing::wait_until([&] { return link->poll_ready(); }));
    link->set_current(0);  // a later set-point moves nothing
    EXPECT_EQ(link->left_output()->ended_at, ended_at);
  }
}

TEST_F(Commands, ReadsDecodeTheirData) {
  board({"set", "voltage", "65535"});
  board({"set", "current", "1234"});
  board({"set", "version", "1.5"});
  board({"set", "alarms", "0000000000000020"});
  EXPECT_EQ(link->get_voltage(), 6553.5);
  EXPECT_EQ(link->get_current(), 123.4);
  EXPECT_EQ(link->get_version(), "1.5");
  EXPECT_EQ(link->get_state(), 35);
  const auto alarms = link->get_alarms();
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0], ParsedAlarm(Stm32Alarm::EMERGENCY_BUTTON_ALARM));
}

TEST_F(Commands, BadValuesFailBeforeAnythingIsSent) {
  const auto before = trace().size();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_THROW(link->set_voltage(nan), dcf::ValueError);
  EXPECT_THROW(link->set_current(inf), dcf::ValueError);
  EXPECT_THROW(link->set_voltage(6553.6), dcf::OverflowError);
  EXPECT_THROW(link->set_voltage(-0.1), dcf::OverflowError);
  EXPECT_THROW(link->set_voltage(1e300), dcf::OverflowError);
  EXPECT_THROW(link->set_state(256), dcf::OverflowError);
  EXPECT_THROW(link->set_state(-1), dcf::OverflowError);
  EXPECT_THROW(link->set_led(LedColor::RED, LedPattern::ON, 256), dcf::OverflowError);
  EXPECT_EQ(trace().size(), before);
  EXPECT_TRUE(link->set_voltage(6553.5));  // the largest that fits
  EXPECT_TRUE(link->set_voltage(-0.05));   // truncates to 0 tenths
}

TEST_F(Commands, SetLedLogsItsDebugFormsAndSendsTheCodes) {
  LogCapture log("SpiStm32", dcf::log::INFO);
  EXPECT_TRUE(link->set_led(LedColor::RED, LedPattern::BLINK, 5));
  EXPECT_TRUE(
      log.contains(dcf::log::INFO, "Setting LED's <LedColor.RED: 6> - <LedPattern.BLINK: 1> - 5"));
  const auto crc = SpiStm32::_get_crc(std::vector<std::uint8_t>{0x22, 0x2C, 0x05, 0, 6, 6, 1, 5});
  char tail[5];
  std::snprintf(tail, sizeof(tail), "%02x%02x", crc[0], crc[1]);
  const auto lines = trace();
  EXPECT_EQ(lines.back().substr(0, 26), "spi0.0 read 222c0005000606");  // status 0, ids echoed
  EXPECT_EQ(lines[lines.size() - 2], std::string("spi0.0 write 222c050006060105") + tail);
  EXPECT_EQ(board({"get", "led"}), "060105");
}

// A test clock whose wall time jumps an hour ahead at the third sleep.
class JumpingClock final : public platform::Clock {
 public:
  std::chrono::system_clock::time_point system_now() override { return inner.system_now(); }
  std::chrono::steady_clock::time_point steady_now() override { return inner.steady_now(); }
  void sleep_for(std::chrono::nanoseconds span) override {
    inner.sleep_for(span);
    if (++sleeps == 3) {
      inner.set_time(inner.time() + 3600);
    }
  }
  platform::ManualClock inner;
  int sleeps = 0;
};

TEST_F(Commands, WaitForStateTimesOutOnTheMonotonicClock) {
  board({"set", "state", "11"});
  for (bool jump : {false, true}) {
    SCOPED_TRACE(jump);
    JumpingClock jumping;
    platform::ManualClock steady;
    platform::ScopedClock scoped(jump ? static_cast<platform::Clock&>(jumping) : steady);
    try {
      link->wait_for_state(13);
      FAIL();
    } catch (const Stm32Timeout& e) {
      EXPECT_STREQ(e.what(), "Timeout waiting for STM32 state change to 13. Still in state 11");
    }
    const double slept = platform::clock().monotonic() - 1000.0;  // ManualClock starts at 1000
    EXPECT_GE(slept, 1.0);
    EXPECT_LT(slept, 1.1);
  }
  link->wait_for_state(11);  // already there: one read
  board({"reply", "ones"});
  EXPECT_THROW(link->wait_for_state(11), SpiException);
}

// The board keeps what it was written, in order and stamped as its trace is: what tests of the
// whole station check every set-point against.
TEST_F(Commands, TheBoardListsTheSetPointsAndCodesWritten) {
  board({"writes", "clear"});
  EXPECT_TRUE(link->set_voltage(400.0));
  EXPECT_TRUE(link->set_current(12.5));
  EXPECT_TRUE(link->set_state(18));
  EXPECT_TRUE(link->set_current(0));
  link->get_current();  // reads are no writes
  std::vector<std::string> written;
  std::istringstream lines(board({"writes"}));
  for (std::string stamp, reg, value; lines >> stamp >> reg >> value;) {
    EXPECT_GT(std::stod(stamp), 0.0) << stamp;
    written.push_back(reg + " " + value);
  }
  EXPECT_EQ(written, (std::vector<std::string>{"voltage_set 4000", "current_set 125", "state 18",
                                               "current_set 0"}));
  board({"writes", "clear"});
  EXPECT_EQ(board({"writes"}), "");
}

TEST_F(Commands, WalkThroughTheStateChart) {
  platform::RealClock real;
  platform::ScopedClock scoped(real);
  board({"state_delay", "30"});
  EXPECT_TRUE(link->set_state(0));
  link->wait_for_state(1);
  for (auto [written, reached] : std::vector<std::pair<int, int>>{{2, 4}, {11, 13}, {26, 34}}) {
    EXPECT_TRUE(link->set_state(written));
    EXPECT_TRUE(dcf::testing::wait_until([&] { return link->get_state() == reached; })) << written;
  }
  EXPECT_TRUE(link->set_state(18));
  link->wait_for_state(25);
  EXPECT_TRUE(link->set_state(35));
  EXPECT_EQ(link->get_state(), 35);
}

TEST_F(Commands, MeasuredValuesFollowSetPointsOrAScriptedRamp) {
  link->set_voltage(400.0);
  link->set_current(100.0);
  EXPECT_EQ(link->get_voltage(), 400.0);
  EXPECT_EQ(link->get_current(), 100.0);
  board({"ramp", "voltage", "0:1000,1000:2000"});  // 100 V now, 200 V in 1000 s
  const double v = *link->get_voltage();
  EXPECT_GE(v, 100.0);
  EXPECT_LT(v, 101.0);
  board({"ramp", "voltage", "off"});
  EXPECT_EQ(link->get_voltage(), 400.0);
  link->hardware_reset();
  EXPECT_EQ(board({"get", "voltage_set"}), "0");
  EXPECT_TRUE(dcf::testing::wait_until([&] { return link->poll_ready(); }));
  EXPECT_EQ(link->get_state(), 35);
}

}  // namespace
}  // namespace dcf::morlan::stm32::testing
