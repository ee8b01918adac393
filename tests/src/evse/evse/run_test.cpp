#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/stop_request.hpp"
#include "sim/comm_module/module_files.hpp"
#include "src/evse/framing/message_counter.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/src/evse/evse/evse_fixture.hpp"
#include "toolbox/stop_event_thread.hpp"

namespace dcf::evse::testing {
namespace {

using dcf::testing::LogCapture;
using Lines = std::vector<std::string>;

// Real time, moved on by `skip` at will: a wait of many seconds passes at once.
class SkippingClock final : public platform::Clock {
 public:
  std::chrono::system_clock::time_point system_now() override {
    return std::chrono::system_clock::now() + offset();
  }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now() + offset();
  }
  void sleep_for(std::chrono::nanoseconds span) override {
    if (span > std::chrono::nanoseconds(0)) {
      std::this_thread::sleep_for(span);
    }
  }
  void skip(std::chrono::seconds span) { _offset_s.fetch_add(span.count()); }

 private:
  std::chrono::seconds offset() const { return std::chrono::seconds(_offset_s.load()); }
  std::atomic<long> _offset_s{0};
};

// The charging process's run() on this test's main thread: the production module driver on the
// simulated module, the scripted power stage, the real clock (skippable). A stop signal goes to
// this process once a line of the process's logger matches.
class RunTest : public EvseTest {
 protected:
  RunTest() : sim({"comm_module"}), sim_dir(sim.dir()) {}

  void SetUp() override {
    EvseTest::SetUp();
    scoped_clock.reset();
    skipping = std::make_unique<platform::ScopedClock>(clock_with_skips);
    fresh_charging_store();
    make_station();
  }

  // A new charging process (a process runs once), without the stop request a signal to the
  // previous one raised in this process.
  void make_station() {
    station.reset();
    platform::stop_request::clear();
    Evse::Parts parts{
        dcf::testing::RedisPair::get().volatile_socket(),
        [](whitebeet::WhitebeetFlags& module_flags) -> std::unique_ptr<comm_module::CommModule> {
          return std::make_unique<whitebeet::Whitebeet>(module_flags);
        },
        firmware_dir.path().string(), pib_dir.path().string()};
    station = std::make_unique<Evse>(stage, 0, std::move(parts));
  }

  void TearDown() override {
    station.reset();
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    platform::stop_request::clear();
    skipping.reset();
    EvseTest::TearDown();
  }

  // Runs the process; `sig` goes to it once `when` holds for the lines of Evse-0 so far (checked
  // every 5 ms). The lines of Evse-0 from DEBUG up, first line of each.
  Lines run_until(const std::function<bool(const Lines&)>& when, int sig = SIGTERM) {
    const LogCapture log("Evse-0", log::DEBUG);
    const auto lines = [&log] {
      Lines out;
      for (const auto& message : log.messages()) {
        // A signal that lands while the step waits on Redis breaks that exchange off, and the
        // step says so before the stop is acted on; whether it lands there is the machine's luck.
        if (message.rfind("Sync function", 0) != 0 && message != BROKEN_OFF_BY_THE_STOP) {
          out.push_back(message.substr(0, message.find('\n')));
        }
      }
      return out;
    };
    std::atomic<bool> done{false};
    std::atomic<bool> never_met{false};
    std::thread stopper([&] {
      const bool met = dcf::testing::wait_until([&] { return done.load() || when(lines()); },
                                                std::chrono::seconds(60));
      if (!done.load()) {
        // Out of patience the signal goes all the same: the test fails instead of hanging.
        never_met = !met;
        dcf::testing::signal_process(::getpid(), sig);
      }
    });
    EvseTestAccess::run(*station);
    done = true;
    stopper.join();
    EXPECT_FALSE(never_met) << "the moment of the signal never came";
    return lines();
  }

  static constexpr const char* BROKEN_OFF_BY_THE_STOP =
      "Stopping VA virired. Error while reading from socket: Interrupted system call";

  static bool has(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static bool has_prefix(const Lines& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

  dcf::testing::DeviceSimulator sim;
  dcf::testing::ScopedSimDir sim_dir;
  // The module's firmware files; no parameter block file.
  dcf::testing::TempDir firmware_dir;
  dcf::testing::TempDir pib_dir;
  SkippingClock clock_with_skips;
  std::unique_ptr<platform::ScopedClock> skipping;
  std::unique_ptr<Evse> station;
};

TEST_F(RunTest, AStopDuringTheFirmwareWaitStartsNoWorker) {
  stage.firmware_loaded = false;
  const Lines lines = run_until(
      [](const Lines& l) { return has(l, "Waiting for STM32 firmware check ..."); }, SIGINT);
  EXPECT_FALSE(has_prefix(lines, "Starting ")) << ::testing::PrintToString(lines);
  for (auto& entry : EvseTestAccess::threads(*station).entries()) {
    EXPECT_FALSE(entry.started) << entry.name;
  }
  const Lines expected{"Running Evse process", "Waiting for STM32 firmware check ...",
                       "Received SIGINT. Stopping process gracefully ...", "Evse process finished"};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(calls.count("poll_ready()"), 0u);
}

TEST_F(RunTest, ReachesIdleThenStopsInOrder) {
  const Lines lines = run_until([](const Lines& l) { return has(l, "Switching to state TIdle"); });
  Lines expected{"Running Evse process", "Waiting for STM32 firmware check ..."};
  const std::vector<std::pair<std::string, std::string>> workers{
      {"control_pilot", "ControlPilotThread"},
      {"charge_meter", "ChargeMeterThread"},
      {"send_dc_parameters", "SendDCParametersThread"},
      {"led_controller", "LedController"},
      {"check_stop_conditions", "CheckStopConditionsThread"},
      {"emergency_stop", "EmergencyStopThread"},
      {"message_process", "MessageProcessThread"}};
  for (const auto& [key, name] : workers) {
    expected.push_back("Starting " + key + " thread");
  }
  expected.push_back("Switching to state TIdle");
  expected.push_back("Received SIGTERM. Stopping process gracefully ...");
  for (const auto& [key, name] : workers) {
    expected.push_back("Waiting for " + name + " to stop ...");
    expected.push_back(name + " thread has stopped");
  }
  expected.push_back("Evse process finished");
  EXPECT_EQ(lines, expected);
  for (auto& entry : EvseTestAccess::threads(*station).entries()) {
    EXPECT_FALSE(entry.thread->is_alive()) << entry.name;
  }
  // Only the start-up reset's zero: nothing left to bring to rest in idle.
  EXPECT_EQ(calls.count("set_current("), 1u);
}

// Notifications counted before the start-up reset (a dead predecessor's session ending) count
// nothing in the first session: its car's stop would otherwise be an emergency.
TEST_F(RunTest, TheFirstStateStartsFromCleanCounts) {
  framing::MessageCounter& counter = framing::MessageCounter::instance();
  counter.reset();
  counter.register_msg(0x27, 0x8C);
  counter.register_msg(0x27, 0x84);
  std::uint64_t stop_count_at_idle = 99;
  run_until([&](const Lines& l) {
    if (has(l, "Switching to state TIdle")) {
      stop_count_at_idle = counter.get_count(0x27, 0x8C) + counter.get_count(0x27, 0x84);
      return true;
    }
    return false;
  });
  EXPECT_EQ(stop_count_at_idle, 0u);
}

TEST_F(RunTest, APowerStageNotReadyAtStartIsLoggedAndTriedAgain) {
  // The main loop's first poll after the reset sees 16 s pass; its polls after that find the
  // stage ready. The workers' polls (the LED controller's) find it as it is.
  stage.ready = false;
  const auto main_thread = std::this_thread::get_id();
  std::atomic<bool> skipped{false};
  stage.on_poll = [&] {
    if (std::this_thread::get_id() != main_thread) {
      return;
    }
    if (!skipped.exchange(true)) {
      clock_with_skips.skip(std::chrono::seconds(16));
    } else {
      stage.ready = true;
    }
  };
  const Lines lines = run_until([](const Lines& l) { return has(l, "Switching to state TIdle"); });
  EXPECT_TRUE(has(lines, "Unexpected VA virired error. STM32 is not ready after 15 seconds"))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(calls.count("hardware_reset()"), 2u);  // the power stage's, once per attempt
  EXPECT_TRUE(has(lines, "Evse process finished"));
}

TEST_F(RunTest, AModuleOnAnotherFirmwareVersionIsUpdated) {
  struct Case {
    std::string installed;  // the version the uploaded image installs
    int uploads;            // seen before the stop
    std::string line;       // of Evse-0
    std::string module_resets;
  };
  const std::vector<Case> cases{
      // The upload, then the module's reset: on to idle.
      {"V02_01_01", 1, "Switching to state TIdle", "resets 2"},
      // Still wrong after the upload and the reset: start-up ends in an error and the step is
      // tried again, with a new upload.
      {"V02_00_09", 2, "Unexpected VA virired error. Firmware update failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed);
    make_station();
    sim.control({"model", "comm_module", "service", "0x10", "version", "V02_00_00"});
    dcf::sim::write_firmware_file(firmware_dir.path().string(), c.installed, 3000);
    const LogCapture updater("FirmwareUpdater", log::INFO);
    const auto uploads = [&updater] {
      const auto messages = updater.messages();
      return std::count(messages.begin(), messages.end(), "Starting firmware update");
    };
    const Lines lines = run_until([&](const Lines& l) {
      return uploads() >= c.uploads && (c.uploads > 1 || has(l, c.line));
    });
    EXPECT_TRUE(has(lines, c.line)) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "Evse process finished");
    if (!c.module_resets.empty()) {
      EXPECT_NE(sim.control({"model", "comm_module", "counts"}).find(c.module_resets),
                std::string::npos);
    }
  }
}

TEST_F(RunTest, AStopPastIdleBringsThePowerStageToRest) {
  // A car on the pilot (state B): the pilot thread reads it, the idle state commands 0 and
  // names T0.
  bool plugged = false;
  const Lines lines = run_until([&](const Lines& l) {
    if (!plugged && has(l, "Switching to state TIdle")) {
      sim.control({"model", "comm_module", "car", "pilot", "B"});
      plugged = true;
    }
    return has(l, "Switching to state T0");
  });
  Lines rest;
  for (const auto& call : calls.calls()) {
    if (call.rfind("set_current(", 0) == 0 || call.rfind("set_voltage(", 0) == 0 ||
        call == "set_state(35)") {
      rest.push_back(call);
    }
  }
  // The start-up reset's zero, the zero as the stop begins (before the workers end), then the
  // rest once they have.
  EXPECT_EQ(rest, (Lines{"set_current(0.000000)", "set_voltage(0.000000)", "set_current(0.000000)",
                         "set_voltage(0.000000)", "set_current(0.000000)", "set_voltage(0.000000)",
                         "set_state(35)"}));
  EXPECT_EQ(lines.back(), "Evse process finished");
}

// A module that answers nothing: the signal that comes while the start-up asks its firmware
// version ends the query and its retries at once (without it they take three times 15 s).
TEST_F(RunTest, AStopDuringTheVersionQueryOfASilentModuleEndsItsRetries) {
  sim.control({"model", "comm_module", "fail", "3600"});
  const LogCapture module("Whitebeet", log::INFO);
  const LogCapture updater("FirmwareUpdater", log::INFO);
  const Lines lines = run_until([&](const Lines&) {
    const auto messages = module.messages();
    return std::find(messages.begin(), messages.end(), "Getting firmware version ...") !=
           messages.end();
  });
  EXPECT_EQ(lines.back(), "Evse process finished");
  EXPECT_FALSE(has_prefix(lines, "Unexpected VA virired error")) << ::testing::PrintToString(lines);
  for (const std::string& line : updater.messages()) {
    EXPECT_EQ(line.find("failed after"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace dcf::evse::testing
