#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/task_monitor.hpp"
#include "config/handler.hpp"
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

class ReaderThread : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ServiceWorld::get();
    RedisPair::get().flush_all();
    app::TaskMonitor::configure(RedisPair::get().volatile_socket());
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
    return !volatile_ri.hget(app::TaskMonitor::_keepalive_key, "rfid_thread").is_null();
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

}  // namespace
}  // namespace dcf::rfid
