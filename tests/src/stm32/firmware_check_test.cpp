// The start-up firmware check: the supervisor's side runs it, a forked child stands in for a
// charging process that waits for it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include "src/stm32/firmware_loading_thread.hpp"
#include "src/stm32/mock_stm32.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/stm32/link_fixture.hpp"

namespace dcf::morlan::stm32::testing {
namespace {

using dcf::testing::LogCapture;
using namespace std::chrono_literals;

// Real time, every sleep a hundredth as long.
class FastClock final : public platform::Clock {
 public:
  std::chrono::system_clock::time_point system_now() override { return _real.system_now(); }
  std::chrono::steady_clock::time_point steady_now() override { return _real.steady_now(); }
  // Keeps the order of events of real time but shortens waits: a sleep of 1 s takes 10 ms.
  void sleep_for(std::chrono::nanoseconds span) override { _real.sleep_for(span / 100); }

 private:
  platform::RealClock _real;
};

// WNOHANG makes this a poll: waitpid gives 0 while the child runs and its pid once it has ended.
// That call also reaps the child, so true comes back only once per child; a later call gets -1 and
// reads as false. The exit status is not looked at.
bool exited(pid_t child) {
  return ::waitpid(child, nullptr, WNOHANG) == child;
}

class FirmwareCheck : public LinkTest {
 protected:
  // The version is what the simulated board reports. The check expects 1.5, so the default board
  // needs no programming and a 1.4 board does.
  explicit FirmwareCheck(const char* version = "1.5")
      : LinkTest({std::string("stm32:erase_ms=20,boot_ms=20,version=") + version}) {}
  // A charging process: waits for the check, then ends with 0.
  pid_t charging_process() {
    // The child works on its own copy of the fixture after the fork, so a release by the parent
    // reaches it only through state that both processes share.
    return dcf::testing::start_child([this] {
      link->wait_firmware_loaded();
      return 0;
    });
  }
  FastClock fast;
  // Members are built after the base class, so this scope follows the one LinkTest opens for its
  // manual clock. It stands below the clock it refers to, and is therefore destroyed before it.
  platform::ScopedClock use_fast{fast};
};

class FirmwareCheckAt14 : public FirmwareCheck {
 protected:
  FirmwareCheckAt14() : FirmwareCheck("1.4") {}
};

TEST_F(FirmwareCheck, AWaiterIsReleasedWhenTheBoardHasTheVersion) {
  const pid_t child = charging_process();
  link->load_firmware();
  EXPECT_TRUE(dcf::testing::wait_until([&] { return exited(child); }));
  // Later calls return at once and write nothing.
  LogCapture log("SpiStm32");
  link->wait_firmware_loaded();
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(FirmwareCheckAt14, AStopReleasesTheWaiterWithoutTheLoadedMark) {
  // With a frame that fails on every attempt the programming cannot succeed, so the check is still
  // busy when the stop arrives.
  board({"fail_frame", "2", "always"});
  const pid_t child = charging_process();
  LogCapture log("SpiStm32", dcf::log::WARNING);
  // The check blocks until it is stopped, so it needs a thread of its own while the test drives
  // the board.
  std::thread check([&] { link->load_firmware(); });
  // Waiting for the bootloader makes sure that the stop lands in the middle of programming and not
  // before it has begun.
  ASSERT_TRUE(dcf::testing::wait_until([&] { return board({"mode"}) == "bootloader"; }));
  EXPECT_FALSE(exited(child));
  link->stop_programming();
  // Released within about a second: the patience is only a guard.
  EXPECT_TRUE(dcf::testing::wait_until([&] { return exited(child); }, 3s));
  check.join();
  EXPECT_TRUE(log.contains(dcf::log::WARNING, "Firmware loading was interrupted"));
  LogCapture quiet("SpiStm32");
  // The stop keeps its effect after the check has ended: a later wait returns at once and logs
  // nothing, although the firmware was never marked as loaded.
  link->wait_firmware_loaded();
  EXPECT_TRUE(quiet.lines().empty());
}

TEST_F(FirmwareCheckAt14, AFailedCheckRecordsAFaultAndReleasesNobody) {
  auto& store = dcf::testing::RedisPair::get().persistent_server();
  // The store may already hold error keys from elsewhere, so the test compares the key list before
  // and after instead of expecting an empty one.
  const std::string before = store.command({"KEYS", "error:0:*"});
  board({"fail_frame", "1", "always"});
  const pid_t child = charging_process();
  LogCapture log("SpiStm32", dcf::log::ERROR);
  EXPECT_THROW(link->load_firmware(), dcf::stm32::FirmwareProgrammingError);
  const auto lines = trace();
  // Each of the three attempts pulls the reset line low once, and giving up adds no further reset.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "gpio2 write 0"), 3);
  const std::string message =
      "STM32 firmware check failed: Giving up programming STM32 after 3 attempts. Last version "
      "read: None (expected version 1.5, last version read None)";
  EXPECT_TRUE(log.contains(dcf::log::ERROR, message));
  const std::string after = store.command({"KEYS", "error:0:*"});
  EXPECT_NE(after, before);
  EXPECT_NE(after.find("error:0:"), std::string::npos) << after;
  // Still waiting a while later (a bounded look: nothing will release it).
  EXPECT_FALSE(dcf::testing::wait_until([&] { return exited(child); }, 1500ms));
  // A failed check leaves waiters blocked, so only this stop lets the child end; without it the
  // process would outlive the test.
  link->stop_programming();
  EXPECT_TRUE(dcf::testing::wait_until([&] { return exited(child); }, 3s));
}

TEST_F(FirmwareCheck, TheThreadWritesItsLinesAndStopsTheCheck) {
  LogCapture log("FirmwareLoadingThread");
  {
    // The inner scope destroys the thread object before the log is compared, so lines written up
    // to its end are counted.
    FirmwareLoadingThread thread(*link);
    thread.start();
    thread.join();
  }
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Starting FirmwareLoadingThread thread ",
                                                      "FirmwareLoadingThread thread finished"}));
  // This child starts after the thread has finished, which shows that the result of the check
  // lasts and also reaches processes that come later.
  const pid_t child = charging_process();
  EXPECT_TRUE(dcf::testing::wait_until([&] { return exited(child); }));
}

class EmulatedStage : public LinkTest {
 protected:
  EmulatedStage() : LinkTest({"loopback"}) {}
  // Leaves out the base version on purpose: the station is prepared but no real link is made, so
  // link stays null in these tests.
  void SetUp() override { prepare_station(); }
};

TEST_F(EmulatedStage, BehavesAsTheBoardTheStatesExpect) {
  MockSpiStm32 mock;
  EXPECT_EQ(mock.get_state(), 35);
  EXPECT_EQ(mock.get_voltage(), 0.0);
  EXPECT_EQ(mock.get_current(), 0.0);
  EXPECT_TRUE(mock.get_alarms().empty());
  EXPECT_TRUE(mock.poll_ready());
  EXPECT_FALSE(mock.poll_interruption());
  // Three written states read back as another one: 2 as 4, 11 as 13 and 26 as 34. The others read
  // back as written.
  for (auto [written, read] : std::vector<std::pair<int, int>>{
           {2, 4}, {11, 13}, {26, 34}, {5, 5}, {4, 4}, {35, 35}, {0, 0}}) {
    EXPECT_TRUE(mock.set_state(written));
    EXPECT_EQ(mock.get_state(), read) << written;
  }
  EXPECT_TRUE(mock.set_voltage(400.0));
  EXPECT_TRUE(mock.set_voltage(400.0));
  EXPECT_EQ(mock.get_voltage(), 400.0);
  // Writing 11 leaves the mock in 13. The wait for state 1 below returns although that state is
  // never reached, and the reset keeps both the state and the 400 V set above.
  mock.set_state(11);
  mock.wait_for_state(1);  // returns at once, never a time-out
  mock.hardware_reset();
  EXPECT_EQ(mock.get_state(), 13);
  EXPECT_EQ(mock.get_voltage(), 400.0);
  EXPECT_TRUE(mock.poll_ready());
  LogCapture log("MockSpiStm32", dcf::log::INFO);
  EXPECT_TRUE(mock.set_led(LedColor::RED, LedPattern::BLINK, 5));
  EXPECT_TRUE(
      log.contains(dcf::log::INFO, "Setting LED's <LedColor.RED: 6> - <LedPattern.BLINK: 1> - 5"));
  // Its firmware operations do nothing; the interruption line was set up through the seam.
  mock.load_firmware();
  mock.stop_programming();
  mock.wait_firmware_loaded();
  const auto lines = trace();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "gpio25 request input-pull-up"), lines.end());
}

}  // namespace
}  // namespace dcf::morlan::stm32::testing
