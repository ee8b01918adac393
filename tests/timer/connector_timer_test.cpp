#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/timer/local_time.hpp"
#include "timer/connector_timer.hpp"
#include "toolbox/errors.hpp"

namespace dcf::timer {
namespace {

using D = DaysOfWeek;
using dcf::testing::RedisPair;
using testing::jan;

class ConnectorTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { RedisPair::get().flush_all(); }

  // The stored hash as raw field and value texts, in the server's order.
  std::vector<std::pair<std::string, std::string>> raw_hash(const std::string& key) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : ri.hgetall(key, {.conversion = false})) {
      out.emplace_back(name.get<std::string>(), value.get<std::string>());
    }
    return out;
  }
  void store_raw(const std::string& key, const std::string& days, const std::string& start,
                 const std::string& end) const {
    ri.client().command({"HSET", key, "days_of_week", days, "start", start, "end", end});
  }

  redis_utils::RedisInterface ri{RedisPair::get().persistent_socket()};
};

TEST_F(ConnectorTimerTest, WriteStoresTheHashAndAnnouncesTheChange) {
  redis_utils::PubSub sub = ri.pubsub();
  sub.subscribe(TIMER_CHANGE_CHANNEL);
  const std::optional<redis_utils::Message> confirmation = sub.get_message(5.0);
  ASSERT_TRUE(confirmation && confirmation->type == "subscribe");
  ConnectorTimer store(0, ri);
  dcf::testing::LogCapture cap("ConnectorTimer-0");
  const Timer t{{D::MONDAY, D::WEDNESDAY}, {8, 0, 0}, {10, 30, 0}};
  store.set_timer(3, t);

  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(raw_hash("timers:conn.0.timer.3"),
            (Fields{{"days_of_week", "[1, 3]"}, {"start", "08:00:00"}, {"end", "10:30:00"}}));
  const std::optional<redis_utils::Message> message = sub.get_message(5.0);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, "{\"pid\": " + std::to_string(::getpid()) +
                               ", \"conn_id\": 0, \"timer_id\": 3, \"timer\": {\"days_of_week\": "
                               "[1, 3], \"start\": \"08:00:00\", \"end\": \"10:30:00\"}}");
  EXPECT_TRUE(cap.contains(
      log::INFO, "Setting timer 3: Timer(days_of_week=[1, 3], start=08:00:00, end=10:30:00)"));

  // The writer answers from its cache: the server's copy is not read again.
  ri.client().command({"DEL", "timers:conn.0.timer.3"});
  EXPECT_EQ(store.get_timer(3), t);

  EXPECT_THROW(store.set_timer(-1, t), dcf::ValueError);
  EXPECT_TRUE(ri.keys("timers:conn.0.timer.-*").empty());
}

TEST_F(ConnectorTimerTest, DiscoveryKeepsConnectorsApartAndNeedsADigit) {
  store_raw("timers:conn.1.timer.0", "[1]", "08:00:00", "09:00:00");
  store_raw("timers:conn.1.timer.5", "[]", "07:05:09", "09:00:00");
  store_raw("timers:conn.10.timer.2", "[2]", "08:00:00", "09:00:00");
  store_raw("timers:conn.1.timer.x", "[3]", "08:00:00", "09:00:00");
  store_raw("timers:conn.1.timerx.4", "[3]", "08:00:00", "09:00:00");

  ConnectorTimer one(1, ri);
  const ConnectorTimer::TimerMap timers = one.get_timers();
  ASSERT_EQ(timers.size(), 2u);
  EXPECT_EQ(timers.at(0), (Timer{{D::MONDAY}, {8, 0, 0}, {9, 0, 0}}));
  // No day: stored as an empty array, read back as an empty list, seconds kept.
  EXPECT_EQ(timers.at(5), (Timer{{}, {7, 5, 9}, {9, 0, 0}}));

  ConnectorTimer ten(10, ri);
  EXPECT_EQ(ten.get_timers().size(), 1u);
  EXPECT_TRUE(ten.get_timers().contains(2));
}

TEST_F(ConnectorTimerTest, SingleReadsAndTheFullListing) {
  ConnectorTimer store(0, ri);
  EXPECT_EQ(store.get_timer(9), std::nullopt);
  // The absent id was not remembered: once written by someone else it is found.
  store_raw("timers:conn.0.timer.9", "[7]", "23:00:00", "01:00:00");
  store_raw("timers:conn.0.timer.2", "[2]", "08:00:00", "09:00:00");
  EXPECT_EQ(store.get_timer(9), (Timer{{D::SUNDAY}, {23, 0, 0}, {1, 0, 0}}));
  // A cache holding single timers still lists every stored one.
  EXPECT_EQ(store.get_timers().size(), 2u);

  // Another writer is seen only after the cache was emptied.
  store_raw("timers:conn.0.timer.4", "[4]", "08:00:00", "09:00:00");
  EXPECT_EQ(store.get_timers().size(), 2u);
  store.clean_cache();
  EXPECT_EQ(store.get_timers().size(), 3u);
}

TEST_F(ConnectorTimerTest, ADamagedHashIsLeftOutOfTheListing) {
  store_raw("timers:conn.0.timer.1", "[1]", "08:00:00", "09:00:00");
  store_raw("timers:conn.0.timer.2", "[8]", "08:00:00", "09:00:00");
  store_raw("timers:conn.0.timer.3", "[1]", "8h", "09:00:00");
  ri.client().command({"HSET", "timers:conn.0.timer.4", "start", "08:00:00"});
  store_raw("timers:conn.0.timer.5", "[1]", "08:00:00", "09:00:00");
  ri.client().command({"HSET", "timers:conn.0.timer.5", "extra", "1"});

  ConnectorTimer store(0, ri);
  dcf::testing::LogCapture cap("ConnectorTimer-0");
  const ConnectorTimer::TimerMap timers = store.get_timers();
  EXPECT_EQ(timers.size(), 1u);
  EXPECT_TRUE(timers.contains(1));
  for (const char* key : {"timers:conn.0.timer.2", "timers:conn.0.timer.3", "timers:conn.0.timer.4",
                          "timers:conn.0.timer.5"}) {
    bool named = false;
    for (const auto& line : cap.lines()) {
      named |= line.level == log::WARNING &&
               line.message.starts_with(std::string("Left out the unreadable timer ") + key + ":");
    }
    EXPECT_TRUE(named) << key;
  }
  EXPECT_TRUE(store.is_any_timer_programmed());
  EXPECT_THROW(store.get_timer(2), dcf::ValueError);
  EXPECT_THROW(store.get_timer(3), dcf::ValueError);
}

struct NextStartCase {
  const char* what;
  std::vector<Timer> timers;
  LocalTime now;
  std::optional<LocalTime> next;
};

TEST_F(ConnectorTimerTest, NextProgrammedStart) {
  const NextStartCase cases[] = {
      {"later today, with the seconds of now",
       {{{D::MONDAY}, {8, 0, 0}, {9, 0, 0}}},
       jan(1, 7, 59, 42, 500000),
       jan(1, 8, 0, 42, 500000)},
      {"today's start has passed and a week ahead is not looked at",
       {{{D::MONDAY}, {8, 0, 0}, {9, 0, 0}}},
       jan(1, 9, 0),
       std::nullopt},
      {"the present minute is not later than now",
       {{{D::MONDAY, D::TUESDAY}, {8, 0, 0}, {9, 0, 0}}},
       jan(1, 8, 0, 20),
       jan(2, 8, 0, 20)},
      {"Sunday to Monday", {{{D::MONDAY}, {6, 0, 0}, {7, 0, 0}}}, jan(7, 23, 0), jan(8, 6, 0)},
      {"the earliest of two timers",
       {{{D::TUESDAY}, {7, 0, 0}, {8, 0, 0}}, {{D::MONDAY}, {22, 0, 0}, {23, 0, 0}}},
       jan(1, 21, 0),
       jan(1, 22, 0)},
      {"no day programmed", {{{}, {8, 0, 0}, {9, 0, 0}}}, jan(1, 7, 0), std::nullopt},
      {"no timer", {}, jan(1, 7, 0), std::nullopt},
  };
  int conn_id = 0;
  for (const NextStartCase& c : cases) {
    ConnectorTimer store(conn_id, ri);
    dcf::testing::LogCapture cap("ConnectorTimer-" + std::to_string(conn_id));
    ++conn_id;
    for (size_t i = 0; i < c.timers.size(); ++i) {
      store.set_timer(static_cast<int64_t>(i), c.timers[i]);
    }
    EXPECT_EQ(store.next_programmed_time_at(c.now), c.next) << c.what;
    EXPECT_EQ(cap.contains(log::INFO, "No next programmed time obtained"), !c.next) << c.what;
  }
}

TEST_F(ConnectorTimerTest, ConnectorWithoutTimers) {
  ConnectorTimer store(0, ri);
  EXPECT_FALSE(store.is_any_timer_programmed());
  EXPECT_FALSE(store.is_any_timer_active());
  EXPECT_TRUE(store.get_timers().empty());
}

}  // namespace
}  // namespace dcf::timer
