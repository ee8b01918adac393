#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/thread_waits.hpp"
#include "toolbox/codec.hpp"

namespace dcf::redis_utils {
namespace {

using namespace std::chrono_literals;
using testing::RedisPair;

// Collects what a callback receives and lets the test wait for it.
class Inbox {
 public:
  void put(const Json& value) {
    std::lock_guard guard(_mutex);
    _values.push_back(value);
    _cv.notify_all();
  }
  // Waits until `n` values arrived (or 5 s passed) and returns what arrived, leaving out the
  // "ready" probes of publish_until_heard.
  std::vector<Json> wait_for(size_t n) {
    std::unique_lock guard(_mutex);
    _cv.wait_for(guard, 5s, [&] { return real() >= n; });
    std::vector<Json> out;
    for (const Json& v : _values) {
      if (v != "ready") {
        out.push_back(v);
      }
    }
    return out;
  }
  bool heard() {
    std::lock_guard guard(_mutex);
    return !_values.empty();
  }

 private:
  size_t real() const {
    return static_cast<size_t>(
        std::count_if(_values.begin(), _values.end(), [](const Json& v) { return v != "ready"; }));
  }
  std::mutex _mutex;
  std::condition_variable _cv;
  std::vector<Json> _values;
};

// Publishes until the listener has subscribed: a message sent before that is lost by design.
void publish_until_heard(const RedisInterface& ri, std::string_view channel, Inbox& inbox) {
  for (int i = 0; i < 250; ++i) {
    ri.publish(channel, "ready");
    if (inbox.heard()) {
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// The next published message; confirmations that the subscription drops read as nothing.
std::optional<Message> next_message(PubSub& sub) {
  for (int i = 0; i < 5; ++i) {
    if (std::optional<Message> m = sub.get_message(1)) {
      return m;
    }
  }
  return std::nullopt;
}

// (Un)subscribing does not wait for the server: wait until it counts `n` subscribers.
void wait_subscribers(const RedisInterface& ri, std::string_view channel, int64_t n) {
  for (int i = 0; i < 250; ++i) {
    ReplyPtr r = ri.client().command({"PUBSUB", "NUMSUB", channel});
    if (r->element[1]->integer == n) {
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

class PubSubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RedisPair::get().flush_all();
    ri.set_logger(&log::get_logger("PubSubTest"));
  }
  RedisInterface ri{RedisPair::get().volatile_socket()};
  testing::LogCapture cap{"PubSubTest"};
};

TEST_F(PubSubTest, PolledSubscriptionDecodesAndDropsConfirmations) {
  PubSub sub = ri.subscribe_to_channel("one");
  EXPECT_TRUE(cap.contains(log::DEBUG, "Subscribing to channel one"));
  PubSub& same = ri.subscribe_to_channel("two", sub);
  EXPECT_EQ(&same, &sub);
  wait_subscribers(ri, "one", 1);
  wait_subscribers(ri, "two", 1);

  const std::vector<std::pair<std::string, Json>> sent = {
      {"one", Json{{"a", 1}, {"b", Json::array({true, nullptr})}}},
      {"two", "plain text"},
      {"one", "true"},
      {"two", nullptr},
      {"one", 4.5},
  };
  for (const auto& [channel, value] : sent) {
    ri.publish(channel, value);
  }
  const std::vector<Json> decoded = {sent[0].second, "plain text", true, nullptr, 4.5};
  for (size_t i = 0; i < sent.size(); ++i) {
    std::optional<Message> m = next_message(sub);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->type, "message");
    EXPECT_EQ(m->channel, sent[i].first);
    EXPECT_EQ(toolbox::convert_str_to_type(m->data), decoded[i]);
  }
  EXPECT_FALSE(sub.get_message(0.05));

  ri.unsubscribe(sub, "one");
  EXPECT_TRUE(cap.contains(log::DEBUG, "Unsubscribing from channel one"));
  wait_subscribers(ri, "one", 0);
  ri.publish("one", 1);
  ri.publish("two", 2);
  std::optional<Message> m = next_message(sub);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->channel, "two");
  EXPECT_EQ(m->data, "2");
}

TEST_F(PubSubTest, RawSubscriptionYieldsConfirmations) {
  PubSub sub = ri.pubsub();
  EXPECT_TRUE(cap.contains(log::DEBUG, "Getting pubsub object"));
  sub.subscribe("c");
  std::optional<Message> m = sub.get_message(2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "subscribe");
  EXPECT_EQ(m->channel, "c");
  EXPECT_EQ(m->data, "1");
}

TEST_F(PubSubTest, ListenerDeliversInOrderAndSurvivesFailingCallback) {
  Inbox inbox;
  ListenerThread t = ri.subscribe_in_thread("orders", [&](const Json& msg) {
    if (msg == "boom") {
      throw dcf::ValueError("bad order");
    }
    inbox.put(msg);
  });
  EXPECT_TRUE(cap.contains(log::DEBUG, "Subscribing in thread to channel orders"));
  t.start();
  publish_until_heard(ri, "orders", inbox);

  ri.publish("orders", "boom");
  for (int i = 0; i < 200; ++i) {
    ri.publish("orders", Json{{"n", i}});
  }
  std::vector<Json> got = inbox.wait_for(200);
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(got[i], (Json{{"n", i}}));
  }
  bool logged = false;
  for (const auto& line : cap.lines()) {
    logged |= line.level == log::ERROR && line.message.starts_with("Unexpected exception\n") &&
              line.message.find("bad order") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  t.stop();
  t.join();
  EXPECT_FALSE(t.is_alive());
}

TEST_F(PubSubTest, ListenerComesBackAfterServerRestart) {
  testing::RedisServer server("restart", false);
  server.start();
  RedisInterface own(server.socket_path());
  own.set_logger(&log::get_logger("PubSubTest"));
  Inbox inbox;
  ListenerThread t = own.subscribe_in_thread("ch", [&](const Json& msg) { inbox.put(msg); });
  t.start();
  publish_until_heard(own, "ch", inbox);

  server.restart();
  // The pool's idle connection died with the server: it is replaced before it is lent, so no
  // command fails. The listener subscribes again by itself.
  wait_subscribers(own, "ch", 1);
  own.publish("ch", "again");
  EXPECT_EQ(inbox.wait_for(1), std::vector<Json>{"again"});
  bool warned = false;
  for (const auto& line : cap.lines()) {
    warned |=
        line.level == log::WARNING && line.message.starts_with("Lost connection of channel ch");
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(cap.contains(log::INFO, "Subscribed again to channel ch"));
}

// A stop ends a listener's wait for its next record at once, however long that wait was to be.
TEST_F(PubSubTest, AStopEndsTheListenersWaitForItsNextRecord) {
  std::atomic<int> waits_ended{0};
  ListenerThread listener("long wait", [&](const std::atomic<bool>& stop) {
    PubSub sub = ri.subscribe_to_channel("quiet");
    while (!stop.load()) {
      sub.get_message(60);
    }
    ++waits_ended;
  });
  listener.start();
  wait_subscribers(ri, "quiet", 1);
  listener.stop();
  EXPECT_TRUE(dcf::testing::wait_until([&] { return waits_ended.load() == 1; }, 30s));
  listener.join();
}

// Between records a listener sleeps in its read without a time-out: only a record or its stop
// wakes it.
TEST_F(PubSubTest, AListenerSleepsInItsReadUntilARecordOrItsStop) {
  Inbox inbox;
  ListenerThread listener =
      ri.subscribe_in_thread("sleepy", [&](const Json& msg) { inbox.put(msg); });
  listener.start();
  publish_until_heard(ri, "sleepy", inbox);
  const auto sleeping = [] {
    const std::vector<pid_t> threads = testing::threads_named("sub:sleepy");
    return threads.size() == 1 && testing::waits_without_timeout(threads[0]);
  };
  ASSERT_TRUE(testing::wait_until(sleeping));
  ri.publish("sleepy", "more");
  EXPECT_EQ(inbox.wait_for(1), std::vector<Json>{"more"});
  ASSERT_TRUE(testing::wait_until(sleeping));
  listener.stop();
  EXPECT_TRUE(testing::wait_until([&] { return !listener.is_alive(); }));
  listener.join();
}

TEST_F(PubSubTest, WaitForOneMessage) {
  EXPECT_EQ(ri.subscribe_until_get_message("none", 0), Json(nullptr));
  EXPECT_TRUE(cap.contains(log::WARNING, "Did not get message in channel none after 0 seconds"));
  EXPECT_EQ(ri.subscribe_until_get_message("none", -1.5), Json(nullptr));
  EXPECT_TRUE(cap.contains(log::WARNING, "Did not get message in channel none after -1.5 seconds"));

  Inbox results;
  ListenerThread waiter = ri.subscribe_in_thread_until_get_message(
      "quiet", [&](const Json& result) { results.put(result); }, 0.3);
  EXPECT_EQ(results.wait_for(1), std::vector<Json>{Json(nullptr)});
  EXPECT_TRUE(cap.contains(log::WARNING, "Did not get message in channel quiet after 0.3 seconds"));

  std::atomic<bool> got{false};
  std::thread publisher([&] {
    RedisInterface other(RedisPair::get().volatile_socket());
    for (int i = 0; i < 250 && !got; ++i) {
      other.publish("one", Json{{"v", 1}});
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_EQ(ri.subscribe_until_get_message("one", 5), (Json{{"v", 1}}));
  got = true;
  publisher.join();
}

// A stand-in server that confirms a subscription and then sends a malformed record before a
// good message: the listener must drop the one and deliver the other.
TEST_F(PubSubTest, ListenerDropsMalformedRecord) {
  testing::TempDir dir("dcf-fake-redis");
  const std::string path = (dir.path() / "fake.sock").string();
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  std::thread fake([lfd] {
    int c = ::accept(lfd, nullptr, nullptr);
    char buf[256];
    (void)::read(c, buf, sizeof(buf));  // the SUBSCRIBE
    const std::string out =
        "*3\r\n$9\r\nsubscribe\r\n$1\r\nc\r\n:1\r\n"
        "*1\r\n$3\r\nodd\r\n"
        "*3\r\n$7\r\nmessage\r\n$1\r\nc\r\n$4\r\n\"ok\"\r\n";
    (void)::write(c, out.data(), out.size());
    std::this_thread::sleep_for(300ms);
    ::close(c);
  });
  RedisInterface fake_ri(path);
  fake_ri.set_logger(&log::get_logger("PubSubTest"));
  Inbox inbox;
  {
    ListenerThread t = fake_ri.subscribe_in_thread("c", [&](const Json& msg) { inbox.put(msg); });
    t.start();
    EXPECT_EQ(inbox.wait_for(1), std::vector<Json>{"ok"});
    t.stop();
  }
  fake.join();
  ::close(lfd);
  EXPECT_TRUE(cap.contains(log::ERROR,
                           "Dropped a malformed record on channel c: Unexpected record on a "
                           "subscription"));
}

}  // namespace
}  // namespace dcf::redis_utils
