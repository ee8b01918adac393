#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/handler.hpp"
#include "platform/clock.hpp"
#include "redis_utils/redis_interface.hpp"
#include "rfid/handler.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/rfid/service_fixture.hpp"

namespace dcf::rfid {
namespace {

using dcf::testing::RedisPair;

class ReaderHealth : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ServiceWorld::get();
    RedisPair::get().flush_all();
    toolbox::Singleton<RfidHandler>::reset_instances();
    RfidHandler::initialize(testing::factory_spi(), testing::factory_gpio());
    handler = &RfidHandler::instance();
    control({"unplugged", "off"});
    control({"noise", "off"});
    control({"card", "clear"});
  }
  void TearDown() override { control({"unplugged", "off"}); }

  static void control(std::vector<std::string> args) {
    args.insert(args.begin(), {"model", "mfrc522"});
    testing::ServiceWorld::get().control(args);
  }
  // Sets the two user settings and waits until this process's mirrors hold them. The mirrors
  // follow the change notices of a subscription made on a thread of its own, and a notice sent
  // before it stands is lost: a first value is written until its mirror shows it (the
  // subscription stands), then the timeout and the gain, whose notices arrive in that order.
  void set_gain_setting(const Json& gain, const Json& timeout = 1) {
    auto& store = config::ConfigHandler::instance();
    const std::optional<int> expected =
        gain.is_number_integer() ? std::optional<int>(gain.get<int>()) : std::nullopt;
    const int first = expected == 1 ? 2 : 1;
    ASSERT_TRUE(dcf::testing::wait_until([&] {
      store.set_config("RFID", "antenna_gain", first);
      return handler->antenna_gain() == first;
    }));
    store.set_config("RFID", "antenna_calibration_timeout", timeout);
    store.set_config("RFID", "antenna_gain", gain);
    ASSERT_TRUE(dcf::testing::wait_until([&] { return handler->antenna_gain() == expected; }));
  }
  // The fault records of the station (connector 0) and how many of them are resolved.
  std::pair<size_t, size_t> faults() const {
    size_t resolved = 0;
    const std::vector<std::string> keys = persistent.keys("error:0:*");
    for (const std::string& key : keys) {
      const Json stamp = persistent.hget(key, "resolution_timestamp", {.conversion = false});
      resolved += stamp.is_string() && !stamp.get<std::string>().empty();
    }
    return {keys.size(), resolved};
  }

  RfidHandler* handler = nullptr;
  redis_utils::RedisInterface persistent{RedisPair::get().persistent_socket()};
};

TEST_F(ReaderHealth, OneFaultPerLossAndOneResolutionPerReturn) {
  platform::ManualClock manual;
  platform::ScopedClock scoped(manual);
  toolbox::Singleton<RfidHandler>::reset_instances();
  handler = &RfidHandler::instance();  // its first check is due from now on the manual clock
  manual.advance(0.001);
  dcf::testing::LogCapture cap("RfidHandler");
  handler->_reader_detection_check();  // first check: present
  EXPECT_EQ(handler->rfid_working(), true);
  manual.advance(4.0);
  control({"unplugged", "on"});
  handler->_reader_detection_check();  // not due yet
  EXPECT_EQ(faults(), (std::pair<size_t, size_t>{0, 0}));

  int raised = 0;
  for (int check = 0; check < 12; ++check) {  // a minute without reader, a check every 5 s
    manual.advance(5.001);
    try {
      handler->_reader_detection_check();
    } catch (const RfidNotDetected& e) {
      EXPECT_STREQ(e.what(), "RFID reader not detected");
      ++raised;
    }
  }
  EXPECT_EQ(raised, 12);
  EXPECT_EQ(handler->rfid_working(), false);
  EXPECT_EQ(faults(), (std::pair<size_t, size_t>{1, 0}));

  control({"unplugged", "off"});
  manual.advance(5.001);
  handler->_reader_detection_check();
  manual.advance(5.001);
  handler->_reader_detection_check();
  EXPECT_EQ(handler->rfid_working(), true);
  EXPECT_EQ(faults(), (std::pair<size_t, size_t>{1, 1}));
}

TEST_F(ReaderHealth, GainStepFollowsTheSetting) {
  set_gain_setting(5);
  handler->reader().set_antenna_gain(5);
  dcf::testing::LogCapture cap("RfidHandler");
  const size_t before = testing::ServiceWorld::get().sim.trace_lines().size();
  handler->_configure_antenna_gain();
  EXPECT_TRUE(cap.messages().empty());
  EXPECT_EQ(testing::ServiceWorld::get().sim.trace_lines().size(), before);

  set_gain_setting(6);
  handler->_configure_antenna_gain();
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"Setting antenna gain to 6"});
  const std::vector<std::string> trace = testing::ServiceWorld::get().sim.trace_lines();
  EXPECT_TRUE(trace.back().ends_with("spi0.1 xfer 4c60 0000")) << trace.back();
}

TEST_F(ReaderHealth, CalibrationResultsByReceiverNoise) {
  struct Case {
    const char* noise;  // from this gain up a detection is noise
    int stored;
  };
  const Case cases[] = {{"off", 7}, {"6", 6}, {"4", 4}, {"0", 3}};
  for (const Case& c : cases) {
    set_gain_setting(nullptr);
    control({"noise", c.noise});
    dcf::testing::LogCapture cap("RfidHandler");
    handler->_configure_antenna_gain();  // no gain configured: calibrates
    EXPECT_EQ(config::ConfigHandler::instance().get_config("RFID", "antenna_gain"), c.stored)
        << c.noise;
    EXPECT_EQ(handler->reader().antenna_gain(), c.stored) << c.noise;
    EXPECT_TRUE(
        cap.contains(log::CRITICAL, "Starting rfid reader antenna gain autocalibration ..."));
    EXPECT_TRUE(cap.contains(
        log::CRITICAL, "Rfid reader calibrated with antenna gain: " + std::to_string(c.stored)));
    EXPECT_FALSE(handler->is_auto_calibrating());
  }
}

TEST_F(ReaderHealth, CalibrationAskedFromAnotherThreadRunsOnTheReaderThread) {
  set_gain_setting(5, 0);   // a time-out below 1 s is taken as 30 s
  control({"noise", "0"});  // every detection unanswered: no wait runs out
  const int gain_before = handler->reader().antenna_gain();
  std::thread command([&] {
    handler->auto_calibrate_antenna_gain();
    handler->auto_calibrate_antenna_gain();  // joins the pending one
  });
  command.join();
  EXPECT_TRUE(handler->calibration_requested());
  EXPECT_EQ(handler->reader().antenna_gain(), gain_before);  // nothing ran on the command thread

  dcf::testing::LogCapture cap("RfidHandler");
  handler->_run_requested_calibration(nullptr);  // the reader thread's next pass
  EXPECT_FALSE(handler->calibration_requested());
  EXPECT_TRUE(cap.contains(log::WARNING,
                           "Antenna calibration timeout 0 is below 1 s; waiting 30.0 s per gain"));
  EXPECT_EQ(config::ConfigHandler::instance().get_config("RFID", "antenna_gain"), 3)
      << ::testing::PrintToString(cap.messages());
  cap.clear();
  handler->_run_requested_calibration(nullptr);  // nothing pending: nothing runs
  EXPECT_TRUE(cap.messages().empty());
}

TEST_F(ReaderHealth, StopEndsACalibrationWithoutStoringAGain) {
  set_gain_setting(nullptr, 1000);
  toolbox::Event stop;
  stop.set();
  dcf::testing::LogCapture cap("RfidHandler");
  handler->_configure_antenna_gain(&stop);
  EXPECT_TRUE(cap.contains(log::INFO, "Antenna gain calibration stopped"));
  EXPECT_EQ(config::ConfigHandler::instance().get_config("RFID", "antenna_gain"), nullptr);
  EXPECT_FALSE(handler->is_auto_calibrating());
}

TEST_F(ReaderHealth, AForkedProcessFollowsTheGainSetting) {
  set_gain_setting(4);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = dcf::testing::start_child([&] {
    RfidHandler& inherited = RfidHandler::instance();
    if (inherited.antenna_gain() != 4) {
      return 1;
    }
    (void)::write(ready[1], "r", 1);
    return dcf::testing::wait_until([&] { return inherited.antenna_gain() == 6; }) ? 0 : 2;
  });
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  // The child's listener subscribes on a thread of its own: a notice sent before that is lost,
  // so the change is written again until the child has seen it.
  int status = 0;
  ASSERT_TRUE(dcf::testing::wait_until([&] {
    config::ConfigHandler::instance().set_config("RFID", "antenna_gain", 6);
    return ::waitpid(child, &status, WNOHANG) == child;
  }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace dcf::rfid
