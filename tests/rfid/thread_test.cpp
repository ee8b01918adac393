#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/task_monitor.hpp"
#include "config/handler.hpp"
#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "rfid/handler.hpp"
#include "rfid/thread.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/rfid/service_fixture.hpp"

namespace dcf::rfid {
namespace {

using dcf::testing::RedisPair;
using namespace std::chrono_literals;

// The receiver gain of a trace line that writes the reader's RFCfgReg (address byte 0x4c).
std::optional<int> gain_written(const std::string& line) {
  const size_t at = line.find(" spi0.1 xfer 4c");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  return std::stoi(line.substr(at + 15, 2), nullptr, 16) >> 4;
}

// A read of the reader's VersionReg (address byte 0xee): the health check.
bool version_read(const std::string& line) {
  return line.find(" spi0.1 xfer ee00 ") != std::string::npos;
}

class ReaderThread : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ServiceWorld::get();
    RedisPair::get().flush_all();
    task_monitor::TaskMonitor::configure(RedisPair::get().volatile_socket());
    toolbox::Singleton<RfidHandler>::reset_instances();
    RfidHandler::initialize(testing::factory_spi(), testing::factory_gpio());
    handler = &RfidHandler::instance();
    // The handler's mirror of the setting follows change notices, so a notice sent before its
    // listener has subscribed is not seen: write again until the mirror shows it.
    ASSERT_TRUE(dcf::testing::wait_until([&] {
      config::ConfigHandler::instance().set_config("RFID", "antenna_gain", 4);
      return dcf::testing::wait_until([&] { return handler->antenna_gain() == 4; }, 200ms);
    }));
    control({"card", "clear"});
    control({"noise", "off"});
    RfidThread::set_rfid_enable_func([this] { return enabled.load(); });
  }
  void TearDown() override {
    RfidThread::set_rfid_enable_func([] { return false; });
  }
  static void control(std::vector<std::string> args) {
    args.insert(args.begin(), {"model", "mfrc522"});
    testing::ServiceWorld::get().control(args);
  }

  std::atomic<bool> enabled = false;
  RfidHandler* handler = nullptr;
  redis_utils::RedisInterface volatile_ri{RedisPair::get().volatile_socket()};
};

TEST_F(ReaderThread, IdlePassesKeepTheKeepaliveAndTheSettingIsReadEachPass) {
  EXPECT_THROW(RfidThread::set_rfid_enable_func(nullptr), dcf::ValueError);
  dcf::testing::LogCapture cap("RfidThread");
  redis_utils::PubSub sub = volatile_ri.pubsub();
  sub.subscribe(TAG_CHANNEL);
  ASSERT_TRUE(sub.get_message(5.0));  // the confirmation
  control({"card", "place", "04a23b1c"});
  RfidThread thread;
  thread.start();
  ASSERT_TRUE(dcf::testing::wait_until([&] {
    return !volatile_ri.hget(task_monitor::TaskMonitor::_keepalive_key, "rfid_thread").is_null();
  }));
  EXPECT_FALSE(sub.get_message(1.5));  // disabled: no read
  enabled = true;
  const auto message = sub.get_message(5.0);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, R"({"tag_id": "04a23b1c", "registered": false, "local": false})");
  thread.stop();
  ASSERT_TRUE(dcf::testing::wait_until([&] { return !thread.is_alive(); }, 5s));
  thread.join();
  EXPECT_EQ(cap.messages().back(), "Stopping RfidThread thread");
}

TEST_F(ReaderThread, ARestartOfTheVolatileServerIsSurvived) {
  enabled = true;
  dcf::testing::LogCapture cap("RfidThread");
  RfidThread thread;
  thread.start();
  RedisPair::get().volatile_server().restart();
  redis_utils::PubSub sub = volatile_ri.pubsub();
  sub.subscribe(TAG_CHANNEL);
  ASSERT_TRUE(sub.get_message(5.0));
  control({"card", "place", "11223344"});
  std::optional<redis_utils::Message> message;
  ASSERT_TRUE(dcf::testing::wait_until([&] {
    message = sub.get_message(0.2);
    return message.has_value();
  }));
  EXPECT_EQ(message->data, R"({"tag_id": "11223344", "registered": false, "local": false})");
  thread.stop();
  thread.join();
}

TEST_F(ReaderThread, ACalibrationAskedFromACommandThreadRunsWholeOnTheReaderThread) {
  // The reader thread reads at gain 2; from gain 4 up every detection that no card answers is
  // noise, so the calibration descends from 7 to 3, where its wait runs out, and settles at 4.
  auto& store = config::ConfigHandler::instance();
  store.set_config("RFID", "antenna_calibration_timeout", 1);
  ASSERT_TRUE(dcf::testing::wait_until([&] {
    store.set_config("RFID", "antenna_gain", 2);
    return dcf::testing::wait_until([&] { return handler->antenna_gain() == 2; }, 200ms);
  }));
  control({"noise", "4"});
  enabled = true;
  dcf::testing::DeviceSimulator& sim = testing::ServiceWorld::get().sim;
  RfidThread thread;
  thread.start();
  // The read passes run: their card waits write gain 2.
  size_t from = sim.trace_lines().size();
  ASSERT_TRUE(dcf::testing::wait_until([&] {
    const std::vector<std::string> trace = sim.trace_lines();
    for (size_t i = from; i < trace.size(); ++i) {
      if (gain_written(trace[i]) == 2) {
        return true;
      }
    }
    return false;
  }));

  from = sim.trace_lines().size();
  dcf::testing::LogCapture cap("RfidHandler");
  std::thread command([&] { handler->auto_calibrate_antenna_gain(); });
  command.join();
  ASSERT_TRUE(dcf::testing::wait_until([&] {
    for (const std::string& message : cap.messages()) {
      if (message.starts_with("Rfid reader calibrated with antenna gain: ")) {
        return true;
      }
    }
    return false;
  }));
  thread.stop();
  thread.join();
  control({"noise", "off"});

  // From its first write of gain 7 to its final gain, the calibration's register sequences follow
  // one another with no read pass (gain 2), gain step or health check between them.
  const std::vector<std::string> trace = sim.trace_lines();
  size_t start = from;
  while (start < trace.size() && gain_written(trace[start]) != 7) {
    ++start;
  }
  ASSERT_LT(start, trace.size());
  std::vector<int> steps;
  bool health_check = false;
  for (size_t i = start; i < trace.size(); ++i) {
    health_check = health_check || version_read(trace[i]);
    const std::optional<int> gain = gain_written(trace[i]);
    if (gain && (steps.empty() || steps.back() != *gain)) {
      steps.push_back(*gain);
      if (steps.size() >= 2 && steps.back() == 4 && steps[steps.size() - 2] == 3) {
        break;  // the calibration's last write
      }
    }
  }
  EXPECT_EQ(steps, (std::vector<int>{7, 6, 5, 4, 3, 4}));
  EXPECT_FALSE(health_check);
  EXPECT_EQ(store.get_config("RFID", "antenna_gain"), 4);
}

// A card held to the reader and taken away again, as a user does, several times: each
// presentation is announced once and no pass logs a failure, whenever in a pass the card leaves.
TEST_F(ReaderThread, ACardHeldAndTakenAwayIsReadWithoutAnError) {
  enabled = true;
  dcf::testing::LogCapture thread_log("RfidThread");
  dcf::testing::LogCapture driver_log("mfrc522.rfid");
  dcf::testing::LogCapture handler_log("RfidHandler");
  dcf::testing::DeviceSimulator& sim = testing::ServiceWorld::get().sim;
  redis_utils::PubSub sub = volatile_ri.pubsub();
  sub.subscribe(TAG_CHANNEL);
  ASSERT_TRUE(sub.get_message(5.0));  // the confirmation
  // The REQA frames that the reader sends (FIFODataReg written with 0x26), after trace line
  // `from`.
  const auto requests_since = [&sim](size_t from) {
    const std::vector<std::string> trace = sim.trace_lines();
    size_t count = 0;
    for (size_t i = from; i < trace.size(); ++i) {
      count += trace[i].find(" spi0.1 xfer 1226") != std::string::npos ? 1 : 0;
    }
    return count;
  };
  const auto reads = [&] {
    size_t count = 0;
    for (const std::string& line : handler_log.messages()) {
      count += line.starts_with("Ignoring duplicate tag read") ? 1 : 0;
    }
    return count;
  };
  RfidThread thread;
  thread.start();
  constexpr int kPresentations = 6;
  for (int i = 0; i < kPresentations; ++i) {
    const std::string uid = "04a23b1" + std::to_string(i);
    control({"card", "place", uid});
    std::optional<redis_utils::Message> message;
    ASSERT_TRUE(dcf::testing::wait_until([&] {
      message = sub.get_message(0.2);
      return message.has_value();
    }));
    EXPECT_NE(message->data.find(uid), std::string::npos) << message->data;
    // Held for some passes that read it again, then taken away in the middle of one.
    const size_t before = reads();
    ASSERT_TRUE(dcf::testing::wait_until([&] { return reads() >= before + 3 + i; }));
    control({"card", "remove", uid});
    // The passes go on without it: its waits send their requests and run out.
    const size_t from = sim.trace_lines().size();
    ASSERT_TRUE(dcf::testing::wait_until([&] { return requests_since(from) >= 12; }));
  }
  thread.stop();
  thread.join();
  // No warning and no error: a card that leaves in the middle of a pass ends it as a pass
  // without a card (the thread's start and stop lines are its critical ones).
  for (const auto* log : {&thread_log, &driver_log, &handler_log}) {
    for (const dcf::testing::LogCapture::Line& line : log->lines()) {
      EXPECT_TRUE(line.level != log::WARNING && line.level != log::ERROR) << line.message;
    }
  }
  EXPECT_FALSE(sub.get_message(0.1));  // each card once
}

}  // namespace
}  // namespace dcf::rfid
