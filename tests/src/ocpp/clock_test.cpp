#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "platform/calendar.hpp"
#include "platform/clock_window.hpp"
#include "platform/utc_text.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/scoped_env.hpp"
#include "tests/fixtures/scoped_tz.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/src/ocpp/adapter_fixture.hpp"
#include "toolbox/misc/datetime.hpp"
#include "toolbox/syscaller.hpp"

namespace dcf::morlan::ocpp::testing {
namespace {

using dcf::log::ERROR;
using dcf::log::INFO;
using dcf::testing::FakeTools;
using Argvs = std::vector<std::vector<std::string>>;

toolbox::DateTime utc(const char* text) {
  return *toolbox::fromisoformat(text);
}

// Whether the daily reboot is planned on the reboot protocol's store.
bool daily_reboot_planned() {
  const std::string stored = authorization::testing::volatile_ri()
                                 .client()
                                 .execute_command({"HGET", "reboot:next_reboot", "no_skip_check"})
                                 .dump();
  return stored.find("time") != std::string::npos;
}

// The time service's unit as systemctl reports it: its answers come from two files.
class ClockTest : public AdapterTest {
 public:
  void SetUp() override {
    AdapterTest::SetUp();
    const std::string state = tools.state().string();
    tools.add_script("systemctl",
                     "case \"$1\" in\n"
                     "  is-active) cat '" +
                         state +
                         "/active' ;;\n"
                         "  is-enabled) cat '" +
                         state +
                         "/enabled' ;;\n"
                         "esac\n");
    unit("active", "enabled");
    tools.add("date");
    tools.add("reboot");
  }
  void unit(const std::string& active, const std::string& enabled) {
    std::ofstream(tools.state() / "active") << active << "\n";
    std::ofstream(tools.state() / "enabled") << enabled << "\n";
  }

  FakeTools tools;
  dcf::testing::ScopedTz tz{"XXX-1"};
};

TEST_F(ClockTest, SetsTheClockInTheLocalOffsetAndPlansTheRebootAgain) {
  struct Case {
    const char* utc;
    std::string local;
  };
  for (const Case& c :
       {Case{"2030-03-01T12:00:00+00:00", "2030-03-01 13:00:00+01:00"},
        Case{"2030-03-01T12:00:00.250000+00:00", "2030-03-01 13:00:00.250000+01:00"},
        Case{"2030-12-31T23:30:00+00:00", "2031-01-01 00:30:00+01:00"}}) {
    SCOPED_TRACE(c.utc);
    authorization::testing::volatile_ri().delete_(Json::array({"reboot:next_reboot"}));
    tools.clear_calls();
    adapter_log->clear();
    adapter().set_time(utc(c.utc));
    EXPECT_EQ(tools.argvs("date"), (Argvs{{"date", "-s", c.local}}));
    EXPECT_TRUE(
        adapter_logged(INFO, "handle_set_datetime_from_utc_datetime| Obtained date " + c.local));
    EXPECT_TRUE(daily_reboot_planned());
  }
}

TEST_F(ClockTest, TimeServiceIsStoppedAndDisabledOnlyWhenNeeded) {
  struct Case {
    const char* active;
    const char* enabled;
    Argvs calls;
  };
  const std::vector<std::string> is_active = {"systemctl", "is-active", "systemd-timesyncd"};
  const std::vector<std::string> is_enabled = {"systemctl", "is-enabled", "systemd-timesyncd"};
  const std::vector<std::string> stop = {"systemctl", "stop", "systemd-timesyncd"};
  const std::vector<std::string> disable = {"systemctl", "disable", "systemd-timesyncd"};
  const std::vector<Case> cases = {
      {"active", "enabled", {is_active, stop, is_enabled, disable}},
      {"active", "disabled", {is_active, stop, is_enabled}},
      {"inactive", "enabled", {is_active, is_enabled, disable}},
      {"inactive", "masked", {is_active, is_enabled}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.active) + " " + c.enabled);
    unit(c.active, c.enabled);
    tools.clear_calls();
    adapter().set_time(utc("2030-03-01T12:00:00+00:00"));
    EXPECT_EQ(tools.argvs("systemctl"), c.calls);
    EXPECT_EQ(tools.argvs("date").size(), 1u);
  }
}

TEST_F(ClockTest, FailingDateIsLoggedAndTheRebootPlannedAllTheSame) {
  tools.add("date", FakeTools::Answer{"", 1, "date: invalid date"});
  adapter().set_time(utc("2030-03-01T12:00:00+00:00"));
  EXPECT_TRUE(adapter_logged(ERROR,
                             "set_time| Setting the date 2030-03-01 13:00:00+01:00 failed with "
                             "status 1: date: invalid date"));
  EXPECT_TRUE(daily_reboot_planned());
}

// The central system's currentTime (of a BootNotification and of every Heartbeat answer, read as
// the charge point reads it) sets the clock only within the clock window: from the build day to
// the system's last second (2038-01-19T03:14:07Z where time_t has 32 bits). Outside nothing is
// run, not even the time service's stop.
TEST_F(ClockTest, ACurrentTimeOutsideTheClockWindowLeavesTheClockAlone) {
  using std::chrono::seconds;
  const platform::ClockWindow window = platform::clock_window();
  const std::string outside = " is outside " + platform::clock_window_text();
  const auto text = [](std::chrono::sys_seconds when) { return platform::utc_iso_text(when); };
  const auto local = [](std::chrono::sys_seconds when) {  // in the test's zone, UTC+1
    const std::tm f = platform::utc_fields(when + std::chrono::hours(1));
    char out[64];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d+01:00", f.tm_year + 1900,
                  f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
    return std::string(out);
  };
  struct Case {
    std::string current_time;
    bool taken;
  };
  // Each refusal follows a time taken, so each is an error line.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", false},           // a central system that has not synchronised
      {text(window.first), true},                // the build day
      {text(window.first - seconds(1)), false},  // the day before the build
      {text(window.last), true},                 // the system's last second
      {text(window.last + seconds(1)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current_time);
    tools.clear_calls();
    adapter_log->clear();
    const toolbox::DateTime time = toolbox::safe_str_to_utc(c.current_time);
    adapter().set_time(time);
    const auto second = std::chrono::floor<seconds>(time.instant());
    if (c.taken) {
      EXPECT_EQ(tools.argvs("date"), (Argvs{{"date", "-s", local(second)}}));
    } else {
      EXPECT_TRUE(tools.calls("date").empty());
      EXPECT_TRUE(tools.calls("systemctl").empty());
      EXPECT_TRUE(adapter_logged(ERROR,
                                 "set_time| The clock is left as it is: the central "
                                 "system's time " +
                                     c.current_time + outside));
    }
  }
  if constexpr (sizeof(std::time_t) < 8) {
    EXPECT_EQ(text(window.last), "2038-01-19T03:14:07Z");
  }
}

// A refused time is an error line once: the same side of the window again (the next Heartbeats)
// is a debug line, until a time is taken or one on the other side comes.
TEST_F(ClockTest, ARefusalIsAnErrorOnceUntilATimeIsTaken) {
  using std::chrono::seconds;
  const platform::ClockWindow window = platform::clock_window();
  const std::string too_late = platform::utc_iso_text(window.last + seconds(60));
  struct Step {
    std::string current_time;
    bool error;  // the refusal's line is an error (else a debug line, or a time taken)
  };
  const Step steps[] = {
      {"1970-01-01T00:00:00Z", true},  {"1970-01-01T00:00:00Z", false},
      {"1970-01-01T00:05:00Z", false}, {too_late, true},
      {"1970-01-01T00:10:00Z", true},  {platform::utc_iso_text(window.first), false},
      {"1970-01-01T00:15:00Z", true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.current_time);
    adapter_log->clear();
    adapter().set_time(toolbox::safe_str_to_utc(s.current_time));
    const std::string refusal = "set_time| The clock is left as it is: the central system's time " +
                                s.current_time + " is outside " + platform::clock_window_text();
    EXPECT_EQ(adapter_logged(ERROR, refusal), s.error);
  }
}

TEST_F(ClockTest, DateTextReachesDateAsOneArgument) {
  for (const std::string text : {"2024-03-01 13:00:00\"; reboot", "x'; reboot; '", "$(reboot)"}) {
    tools.clear_calls();
    adapter()._set_system_clock(text);
    EXPECT_EQ(tools.argvs("date"), (Argvs{{"date", "-s", text}})) << text;
    EXPECT_TRUE(tools.calls("reboot").empty()) << text;
  }
}

// The emulator's stand-in records the request and leaves the PC's clock alone.
TEST_F(AdapterTest, EmulatorDateStandInRecordsAndSetsNothing) {
  dcf::testing::TempDir state("sim-state");
  const char* path = std::getenv("PATH");
  dcf::testing::ScopedEnv path_env(
      "PATH", std::string(DCF_SOURCE_DIR "/sim/bin:") + (path != nullptr ? path : "/usr/bin:/bin"));
  dcf::testing::ScopedEnv state_env("DCF_SIM_STATE", state.path().string());

  adapter()._set_system_clock("2030-03-01 13:00:00+01:00");
  EXPECT_TRUE(adapter_log->messages().empty());
  const std::string calls = dcf::testing::read_file(state.path() / "calls");
  EXPECT_NE(calls.find("date -s 2030-03-01 13:00:00+01:00\n"), std::string::npos) << calls;

  const toolbox::CallResult now = toolbox::SysCaller().call_args({"date", "+%s"});
  EXPECT_EQ(now.exit_code, 0);
  EXPECT_NEAR(std::stod(now.out), static_cast<double>(std::time(nullptr)), 60.0);
}

}  // namespace
}  // namespace dcf::morlan::ocpp::testing
