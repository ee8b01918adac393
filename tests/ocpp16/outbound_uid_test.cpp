#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ocpp16/handlers/outbound_msg_handler.hpp"
#include "platform/clock.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/json.hpp"

namespace dcf::ocpp16 {
namespace {

using testing::RedisPair;
using toolbox::Json;

class OutboundUids : public ::testing::Test {
 protected:
  void SetUp() override { RedisPair::get().flush_all(); }

  // Every queued entry as (uid, connector, sequence), in uid order.
  struct Entry {
    std::int64_t uid;
    std::int64_t writer;
    std::int64_t sequence;
  };
  std::vector<Entry> queued_in_order() {
    std::vector<Entry> entries;
    for (const auto& [field, value] :
         _ri.hgetall(OutboundMsgHandler::QUEUE, {.conversion = false})) {
      const Json record = toolbox::parse_json(value.get<std::string>());
      entries.push_back({std::stoll(field.get<std::string>()),
                         record["connector_id"].get<std::int64_t>(),
                         record["payload"]["transaction_id"].get<std::int64_t>()});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.uid < b.uid; });
    return entries;
  }

  redis_utils::RedisInterface _ri{RedisPair::get().persistent_socket()};
};

// Writer `w` queues `count` MeterValues whose transaction id is their sequence number.
void queue_calls(std::int64_t writer, int count) {
  OutboundMsgHandler queue(RedisPair::get().persistent_socket());
  for (int i = 0; i < count; ++i) {
    queue.enqueue(call::MeterValuesPayload(writer, Json::array(), i), writer);
  }
}

TEST_F(OutboundUids, ThreadsAndAProcessOnAFrozenClockLoseNothingAndKeepTheirOrder) {
  platform::ManualClock frozen;
  const platform::ScopedClock use(frozen);
  constexpr int PER_WRITER = 600;
  constexpr int THREADS = 4;
  // The child first, before the threads: a fork never meets them half-way.
  const pid_t child = testing::start_child([] {
    queue_calls(THREADS + 1, PER_WRITER);
    return 0;
  });
  std::vector<std::thread> threads;
  for (int t = 1; t <= THREADS; ++t) {
    threads.emplace_back([t] { queue_calls(t, PER_WRITER); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  ASSERT_EQ(testing::wait_child(child), 0);

  const std::vector<Entry> entries = queued_in_order();
  ASSERT_EQ(entries.size(), static_cast<std::size_t>((THREADS + 1) * PER_WRITER));
  std::map<std::int64_t, std::int64_t> next_of;
  for (const Entry& entry : entries) {
    EXPECT_EQ(entry.sequence, next_of[entry.writer]++) << "writer " << entry.writer;
  }
  EXPECT_EQ(next_of.size(), static_cast<std::size_t>(THREADS + 1));
}

TEST_F(OutboundUids, OrderHoldsAcrossARestartOfTheServerAndAClockSetBack) {
  std::string before;
  {
    platform::ManualClock late(1'700'000'000.0, 50'000.0);
    const platform::ScopedClock use(late);
    before = OutboundMsgHandler(RedisPair::get().persistent_socket())
                 .enqueue(call::MeterValuesPayload(1, Json::array(), 0), 1);
  }
  RedisPair::get().persistent_server().restart();
  platform::ManualClock early(1'700'000'000.0, 20.0);  // the machine started again
  const platform::ScopedClock use(early);
  OutboundMsgHandler queue(RedisPair::get().persistent_socket());
  const std::string after = queue.enqueue(call::MeterValuesPayload(1, Json::array(), 1), 1);
  EXPECT_LT(std::stoll(before), std::stoll(after));
  EXPECT_EQ(queue.next()->uid, before);
  queue.delete_(before);
  EXPECT_EQ(queue.next()->uid, after);
}

TEST_F(OutboundUids, NewUidsFollowTheLargestQueuedOrDeadLettered) {
  // Left by a release that took uids from the monotonic clock.
  _ri.client().command({"HSET", OutboundMsgHandler::QUEUE, "12345678",
                        R"({"uid": "12345678", "type": "HeartbeatPayload", "payload": {}, )"
                        R"("connector_id": null, "store_response": false})"});
  _ri.client().command({"HSET", OutboundMsgHandler::DEAD_LETTER, "23456789", "{}"});
  OutboundMsgHandler queue(RedisPair::get().persistent_socket());
  EXPECT_EQ(queue.enqueue(call::MeterValuesPayload(1), 1), "23456790");
  EXPECT_EQ(queue.enqueue(call::MeterValuesPayload(1), 1), "23456791");
  EXPECT_EQ(queue.next()->uid, "12345678");

  // A uid taken behind the counter's back is skipped, not overwritten.
  _ri.client().command({"HSET", OutboundMsgHandler::QUEUE, "23456792", "kept"});
  EXPECT_EQ(queue.enqueue(call::MeterValuesPayload(1), 1), "23456793");
  EXPECT_EQ(_ri.hget(OutboundMsgHandler::QUEUE, "23456792", {.conversion = false}), "kept");
}

}  // namespace
}  // namespace dcf::ocpp16
