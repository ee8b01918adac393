#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "tests/evse/whitebeet/driver_fixture.hpp"
#include "tests/evse/whitebeet/test_clock.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::whitebeet {
namespace {

using dcf::testing::LogCapture;
using dcf::testing::wait_until;

class LifecycleTest : public testing::DriverFixture {};

TEST_F(LifecycleTest, InitializeStopsARunningPilotFirst) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running);
    Whitebeet& wb = running ? fresh_driver() : driver();
    const std::size_t before = requests().size();
    if (running) {
      flags().cp_started(true);
    }
    wb.initialize();
    EXPECT_TRUE(flags().initialized());
    EXPECT_TRUE(flags().slac_started());
    std::vector<std::string> sent = request_ids();
    sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
    std::vector<std::string> expected = {"29 40", "29 44", "29 42", "28 4b", "28 42", "28 45"};
    if (running) {
      expected.insert(expected.begin(), "29 43");
    }
    sent.resize(expected.size());
    EXPECT_EQ(sent, expected);
    flags().reset();
  }
}

TEST_F(LifecycleTest, SoftwareReset) {
  Whitebeet& wb = driver();
  {
    testing::PauseClock clock;
    platform::ScopedClock scoped(clock);
    flags().session_started(true);
    wb.framing.frame_backlog().add_to_backlog(
        framing::Frame(Bytes{0xC0, 0x27, 0x80, 0xFF, 0, 0, 0, 0xC1}));
    wb.software_reset();  // nothing started: nothing sent
    EXPECT_EQ(clock.pauses(), std::vector<double>{2.0});
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(flags().session_started());
    EXPECT_FALSE(wb.framing.receive_next_frame({.timeout = std::nullopt}).has_value());
  }
  wb.controlPilotStart();
  wb.v2gEvseStartListen();
  const std::size_t before = requests().size();
  testing::PauseClock clock;
  platform::ScopedClock scoped(clock);
  wb.software_reset();
  std::vector<std::string> sent = request_ids();
  sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
  EXPECT_EQ(sent, (std::vector<std::string>{"29 43", "27 70"}));
  EXPECT_FALSE(flags().cp_started());
  EXPECT_FALSE(flags().v2g_started());
}

TEST_F(LifecycleTest, HardwareResetPulsesTheLineAndTheModuleStartsAfresh) {
  Whitebeet& wb = driver();
  wb.controlPilotStart();
  wb.v2gSetMode(1);
  flags().initialized(true);
  {
    testing::PauseClock clock;
    platform::ScopedClock scoped(clock);
    wb.hardware_reset();
    EXPECT_EQ(clock.pauses(), (std::vector<double>{0.05, 2.0}));  // about 2.05 s in all
  }
  EXPECT_FALSE(flags().initialized());
  EXPECT_FALSE(flags().cp_started());
  EXPECT_FALSE(wb.framing.receive_next_frame({.timeout = std::nullopt}).has_value());
  int lows = 0;
  int highs = 0;
  for (const std::string& line : link().trace()) {
    lows += line.find("gpio24 write 0") != std::string::npos;
    highs += line.find("gpio24 write 1") != std::string::npos;
  }
  EXPECT_EQ(lows, 1);
  EXPECT_EQ(highs, 1);
  EXPECT_NE(control({"counts"}).find("resets 1"), std::string::npos);
  // Every service started afresh.
  EXPECT_EQ(wb.v2gGetMode(), 2);
  EXPECT_EQ(control({"service", "0x29", "state"}), "mode 255 duty 1000 resistor 0 running 0");
}

TEST_F(LifecycleTest, AHardResetWhileAnotherThreadWaitsEndsThatExchangeWithTheTimeOut) {
  Whitebeet& wb = driver();
  control({"answer", "0x10", "0x41", "silent"});
  std::atomic<bool> timed_out{false};
  std::thread waiter([&] {
    try {
      wb._sendReceiveAck(0x10, 0x41, std::nullopt, {.timeout = 1.0});
    } catch (const dcf::TimeoutError&) {
      timed_out = true;
    }
  });
  ASSERT_TRUE(wait_until([&] { return payloads(0x10, 0x41).size() == 1; }));
  wb.hardware_reset();
  waiter.join();
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(wb.systemGetVersion(), "V02_01_01");  // still usable
}

TEST_F(LifecycleTest, StopOngoingCharge) {
  Whitebeet& wb = driver();
  const struct {
    const char* name;
    bool started;
    bool stopped;
    const char* environment;  // nullptr: unset
    const char* line;
    bool shutdown;
    bool notified;
  } cases[] = {
      {"not started", false, false, nullptr,
       "stop_ongoing_charge - Charge has not started yet. Skipping ...", false, false},
      {"already stopped", true, true, nullptr,
       "stop_ongoing_charge - Charge has already stopped. Skipping ...", false, false},
      {"running", true, false, nullptr, "Stopping ongoing charge ...", true, false},
      {"running in the emulator", true, false, "emulator", "Stopping ongoing charge ...", false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flags().reset();
    flags().charge_started(c.started);
    flags().charge_stopped(c.stopped);
    if (c.environment != nullptr) {
      ::setenv("environment", c.environment, 1);
    } else {
      ::unsetenv("environment");
    }
    const std::size_t before = payloads(0x27, 0x75).size();
    LogCapture capture("Whitebeet", log::DEBUG);
    wb.stop_ongoing_charge();
    EXPECT_EQ(capture.messages().front(), c.line);
    EXPECT_EQ(flags().status() == EvseStatus::SHUTDOWN, c.shutdown);
    const auto notifications = payloads(0x27, 0x75);
    EXPECT_EQ(notifications.size() - before, c.notified ? 1u : 0u);
    if (c.notified) {
      EXPECT_EQ(notifications.back(), "000014");
    }
  }
  ::unsetenv("environment");
}

}  // namespace
}  // namespace dcf::evse::whitebeet
