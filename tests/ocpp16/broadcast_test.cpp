#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ocpp16/adapters/ocpp_adapter.hpp"
#include "ocpp16/handlers/broadcast_handler.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

namespace dcf::ocpp16 {
namespace {

using namespace std::chrono_literals;
using testing::RedisPair;
using toolbox::Json;

// What a listener received, as the texts the system would write them.
class Inbox {
 public:
  void put(const Json& msg) {
    std::lock_guard lock(_mutex);
    _texts.push_back(toolbox::dump_json(msg));
    _arrived.notify_all();
  }
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(_mutex);
    _arrived.wait_for(lock, 10s, [&] { return _texts.size() >= n; });
    return _texts;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _arrived;
  std::vector<std::string> _texts;
};

class BroadcastChannel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    BroadcastHandler::configure(RedisPair::get().persistent_socket());
  }
  void SetUp() override { RedisPair::get().flush_all(); }

  // A listener on the handler's channel, subscribed before this returns.
  redis_utils::ListenerThread listen(Inbox& inbox,
                                     redis_utils::RedisInterface::Callback callback = {}) {
    if (!callback) {
      callback = [&inbox](const Json& msg) { inbox.put(msg); };
    }
    redis_utils::ListenerThread listener = BroadcastHandler::instance().subscribe_in_thread(
        REDIS_BROADCAST_CHANNEL, std::move(callback));
    listener.start();
    EXPECT_TRUE(testing::wait_until([] {
      return RedisPair::get()
          .persistent_server()
          .command({"PUBSUB", "NUMSUB", std::string(REDIS_BROADCAST_CHANNEL)})
          .ends_with(":1\r\n");
    }));
    return listener;
  }

  // Publishes from a forked child standing in for a charging process.
  static void publish_from_child(const std::function<void()>& publish) {
    const int status = testing::run_in_child([&] {
      publish();
      return 0;
    });
    ASSERT_EQ(status, 0);
  }
};

TEST_F(BroadcastChannel, AChargingProcessAnnouncesCarsToTheListener) {
  OCPPAdapter::instance();  // made before the fork, as the supervisor does
  Inbox inbox;
  auto listener = listen(inbox);
  publish_from_child([] {
    OCPPAdapter::instance().car_connected(0, "5A:3B:00:11:22:33");
    OCPPAdapter::instance().car_disconnected(1);
  });
  EXPECT_EQ(
      inbox.wait_for(2),
      (std::vector<std::string>{
          R"({"type": "car_connected", "data": {"conn_id": 0, "evcc_id": "5A:3B:00:11:22:33"}})",
          R"({"type": "car_disconnected", "data": {"conn_id": 1}})"}));
  listener.stop();
  listener.join();
}

TEST_F(BroadcastChannel, AnAnnouncementWithoutListenerIsLost) {
  publish_from_child([] { OCPPAdapter::instance().car_disconnected(5); });
  Inbox inbox;
  auto listener = listen(inbox);
  BroadcastHandler::instance().broadcast_message(
      {BroadcastMessageType::car_disconnected, Json{{"conn_id", 0}}});
  // The channel keeps its order, so the first announcement, had it been kept, would come first.
  EXPECT_EQ(inbox.wait_for(1),
            (std::vector<std::string>{R"({"type": "car_disconnected", "data": {"conn_id": 0}})"}));
  listener.stop();
  listener.join();
}

TEST_F(BroadcastChannel, AMalformedAnnouncementIsLoggedAndTheNextStillArrives) {
  const testing::LogCapture log("OCPP_BroadcastHandler");
  Inbox inbox;
  auto listener = listen(inbox, [&inbox](const Json& msg) {
    if (!msg.is_object()) {
      throw ValueError("announcement is no object");
    }
    inbox.put(msg);
  });
  RedisPair::get().persistent_server().command(
      {"PUBLISH", std::string(REDIS_BROADCAST_CHANNEL), "{not json"});
  BroadcastHandler::instance().broadcast_message(
      {BroadcastMessageType::car_connected, Json{{"conn_id", 1}, {"evcc_id", ""}}});
  EXPECT_EQ(inbox.wait_for(1),
            (std::vector<std::string>{
                R"({"type": "car_connected", "data": {"conn_id": 1, "evcc_id": ""}})"}));
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
    return line.level == log::ERROR &&
           line.message.find("announcement is no object") != std::string::npos;
  }));
  listener.stop();
  listener.join();
}

TEST(BroadcastMessageType, IsATextEnumeration) {
  for (const auto type : ocpp::v16::enum_members<BroadcastMessageType>()) {
    EXPECT_EQ(wire_text(type), ocpp::v16::member_name(type));
    EXPECT_EQ(enum_from_text<BroadcastMessageType>(to_text(type)), type);
  }
  EXPECT_TRUE(BroadcastMessageType::car_connected == std::string("car_connected"));
  EXPECT_EQ(find_by_text<BroadcastMessageType>("CAR_CONNECTED"), std::nullopt);
}

}  // namespace
}  // namespace dcf::ocpp16
