#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "redis_utils/redis_interface.hpp"
#include "src/evse/whitebeet/whitebeet_flags.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/thread_waits.hpp"

namespace dcf::evse::whitebeet {
namespace {

using dcf::testing::RedisPair;
using toolbox::Json;

constexpr const char* AFTER_CP_STARTED =
    R"({"slac_started": false, "cp_started": true, "v2g_started": false, "slac_completed": false, )"
    R"("set_schedules_sent": false, "session_started": false, "session_stopped": false, )"
    R"("charge_started": false, "charge_stopped": false, "status": 1, "isolation_level": 0, )"
    R"("handling_stm32_int": false, "handling_whitebeet_int": false, "fw_updating": false})";

// The raw texts published on the flag channel, read by a subscription of its own.
class ChannelReader {
 public:
  explicit ChannelReader(const redis_utils::RedisInterface& ri) : _pubsub(ri.pubsub()) {
    _pubsub.subscribe(WhitebeetFlags::_flag_change_channel);
    const auto confirmation = _pubsub.get_message(5.0);
    EXPECT_TRUE(confirmation && confirmation->type == "subscribe");
  }
  // Empty when nothing came within `timeout_s`.
  std::string next(double timeout_s = 5.0) {
    const auto message = _pubsub.get_message(timeout_s);
    return message ? message->data : std::string();
  }

 private:
  redis_utils::PubSub _pubsub;
};

class WhitebeetFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override { RedisPair::get().flush_all(); }
  redis_utils::RedisInterface ri{RedisPair::get().volatile_socket()};
};

TEST_F(WhitebeetFlagsTest, EveryWritePublishesTheWholeSet) {
  ChannelReader channel(ri);
  WhitebeetFlags flags(RedisPair::get().volatile_socket());
  flags.cp_started(true);
  EXPECT_EQ(channel.next(), AFTER_CP_STARTED);
  flags.cp_started(true);  // unchanged: published again
  EXPECT_EQ(channel.next(), AFTER_CP_STARTED);
  flags.initialized(true);  // not a member, published all the same
  EXPECT_EQ(channel.next(), AFTER_CP_STARTED);
  EXPECT_TRUE(flags.initialized());
  flags.reset();  // silent
  EXPECT_FALSE(flags.cp_started());
  flags.evse_emergency_stop(true);
  const Json after_reset = Json::parse(channel.next());
  EXPECT_EQ(after_reset["cp_started"], false);
  EXPECT_EQ(after_reset["handling_stm32_int"], true);
  flags.status(EvseStatus::READY);
  EXPECT_EQ(Json::parse(channel.next())["status"], 0);
  EXPECT_EQ(flags.status(), EvseStatus::READY);
}

TEST_F(WhitebeetFlagsTest, SubscribersSeeTheirOwnConnectorInWriteOrder) {
  // Two connectors' processes publish on one channel; each subscriber sees its own sets only.
  ChannelReader channel(ri);
  const std::string socket = RedisPair::get().volatile_socket();
  const auto connector = [socket](bool first) {
    return [socket, first] {
      WhitebeetFlags flags(socket);
      std::mutex mutex;
      std::vector<Json> got;
      redis_utils::ListenerThread subscriber = flags.subscribe_to_changes([&](const Json& msg) {
        std::lock_guard guard(mutex);
        got.push_back(msg);
      });
      subscriber.start();
      if (first) {
        flags.charge_started(true);
        flags.charge_stopped(true);
      } else {
        flags.set_schedules_sent(true);
      }
      const std::size_t expected = first ? 2 : 1;
      const bool arrived = dcf::testing::wait_until([&] {
        std::lock_guard guard(mutex);
        return got.size() >= expected;
      });
      subscriber.stop();
      subscriber.join();
      if (!arrived || got.size() != expected) {
        return 1;
      }
      if (first) {
        return got[0]["charge_started"] == true && got[0]["charge_stopped"] == false &&
                       got[1]["charge_stopped"] == true && got[0]["set_schedules_sent"] == false
                   ? 0
                   : 2;
      }
      return got[0]["set_schedules_sent"] == true && got[0]["charge_started"] == false ? 0 : 3;
    };
  };
  const pid_t a = dcf::testing::start_child(connector(true));
  const pid_t b = dcf::testing::start_child(connector(false));
  EXPECT_EQ(dcf::testing::wait_child(a), 0);
  EXPECT_EQ(dcf::testing::wait_child(b), 0);
  int messages = 0;
  while (!channel.next(1.0).empty()) {
    ++messages;
  }
  EXPECT_EQ(messages, 3);  // the channel carries both connectors' sets
}

TEST_F(WhitebeetFlagsTest, AThrowingCallbackIsLoggedAndTheSubscriberGoesOn) {
  WhitebeetFlags flags(RedisPair::get().volatile_socket());
  dcf::testing::LogCapture capture("WhitebeetFlags", dcf::log::ERROR);
  std::atomic<int> calls{0};
  redis_utils::ListenerThread subscriber = flags.subscribe_to_changes([&](const Json&) {
    if (calls.fetch_add(1) == 0) {
      throw std::runtime_error("callback broke");
    }
  });
  subscriber.start();
  flags.session_started(true);
  flags.session_stopped(true);
  EXPECT_TRUE(dcf::testing::wait_until([&] { return calls.load() == 2; }));
  subscriber.stop();
  subscriber.join();
  const auto lines = capture.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Unexpected exception", 0), 0u);
  EXPECT_NE(lines[0].find("callback broke"), std::string::npos);
}

// Between writes the subscriber sleeps without a time-out; a write and a stop each wake it.
TEST_F(WhitebeetFlagsTest, TheSubscriberSleepsUntilAWriteOrItsStop) {
  WhitebeetFlags flags(RedisPair::get().volatile_socket());
  std::atomic<int> calls{0};
  redis_utils::ListenerThread subscriber =
      flags.subscribe_to_changes([&](const Json&) { calls.fetch_add(1); });
  subscriber.start();
  const auto sleeping = [] {
    const std::vector<pid_t> threads = dcf::testing::threads_named("flag-subscriber");
    return threads.size() == 1 && dcf::testing::waits_without_timeout(threads[0]);
  };
  ASSERT_TRUE(dcf::testing::wait_until(sleeping));
  flags.cp_started(true);
  EXPECT_TRUE(dcf::testing::wait_until([&] { return calls.load() == 1; }));
  ASSERT_TRUE(dcf::testing::wait_until(sleeping));
  subscriber.stop();
  EXPECT_TRUE(dcf::testing::wait_until([&] { return !subscriber.is_alive(); }));
  subscriber.join();
}

TEST_F(WhitebeetFlagsTest, RedisDownTheWriteRaisesAndTheValueIsKept) {
  WhitebeetFlags flags(RedisPair::get().volatile_socket());
  RedisPair::get().volatile_server().stop();
  EXPECT_ANY_THROW(flags.v2g_started(true));
  RedisPair::get().volatile_server().start();
  EXPECT_TRUE(flags.v2g_started());
}

}  // namespace
}  // namespace dcf::evse::whitebeet
