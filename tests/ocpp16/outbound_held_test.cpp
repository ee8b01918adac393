// The transaction messages and cached transactions that the persistent server refuses, held
// until it takes them, on the Redis pair with its memory limit reached.
#include "ocpp16/handlers/outbound_held.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ocpp16/handlers/outbound_msg_handler.hpp"
#include "ocpp16/handlers/transactions_cache_handler.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/recording_adapters.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/json.hpp"

namespace dcf::ocpp16 {
namespace {

using dcf::testing::RedisPair;
using toolbox::Json;

class OutboundHeldQueue : public ::testing::Test {
 protected:
  void SetUp() override { RedisPair::get().flush_all(); }
  void TearDown() override {
    // Nothing held is left for the next test of the program.
    refuse_writes(false);
    _queue.held().write_to(_ri);
    EXPECT_TRUE(_queue.held().empty());
  }

  void refuse_writes(bool refuse) {
    _ri.client().command({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
    _ri.client().command({"CONFIG", "SET", "maxmemory", refuse ? "1" : "0"});
  }
  std::vector<std::string> stored_uids() {
    return redis_utils::reply_texts(
        _ri.client().command({"HKEYS", OutboundMsgHandler::QUEUE}).get());
  }

  redis_utils::RedisInterface _ri{RedisPair::get().persistent_socket()};
  dcf::testing::RecordingMeasurer _ma;
  TransactionsCacheHandler _tc{RedisPair::get().persistent_socket(), _ma};
  OutboundMsgHandler _queue{RedisPair::get().persistent_socket()};
};

// The stop of a charge that ended while the server refused writes, and the start of the next
// one: both go out in order after what the server holds, the next car's start is not held up
// by the stopped transaction's record, and once the server takes writes the queue and the
// cache hold what they would have held.
TEST_F(OutboundHeldQueue, RefusedTransactionMessagesAreSentInOrderAndStoredOnceTheServerTakesThem) {
  _tc.add_transaction(1, 17, "TAG", false);
  const std::string values =
      _queue.enqueue(call::MeterValuesPayload(1, Json::array(), 17), std::int64_t{1});
  refuse_writes(true);

  const std::string stop = _tc.queue_stop_transaction(
      1, outbound_payload(call::StopTransactionPayload(1500, "2024-03-05T07:08:09Z", 17)), true);
  EXPECT_FALSE(_tc.has_active_transaction(1));
  EXPECT_GT(std::stoll(stop), std::stoll(values));
  std::optional<OCPPMsg> next = _queue.next();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->uid, values);
  _queue.delete_(values);
  next = _queue.next();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->uid, stop);
  EXPECT_NE(next->get<call::StopTransactionPayload>(), nullptr);
  _queue.delete_(stop);  // answered

  const std::string start = _tc.queue_start_transaction(
      1, call::StartTransactionPayload(1, "NEXT", 1500, "2024-03-05T07:09:09Z"), true);
  EXPECT_EQ(_tc.get_transaction_id_tag(1), "NEXT");
  EXPECT_GT(std::stoll(start), std::stoll(stop));
  EXPECT_EQ(_queue.uids(), std::vector<std::string>{start});
  EXPECT_TRUE(stored_uids().empty());

  refuse_writes(false);
  next = _queue.next();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->uid, start);
  EXPECT_TRUE(_queue.held().empty());
  EXPECT_EQ(stored_uids(), std::vector<std::string>{start});
  const Json record = toolbox::parse_json(
      _ri.hget(TransactionsCacheHandler::TRANSACTIONS, "1", {.conversion = false})
          .get<std::string>());
  EXPECT_EQ(record["id_tag"], "NEXT");
  // What is queued from now on follows them.
  EXPECT_GT(std::stoll(_queue.enqueue(call::HeartbeatPayload())), std::stoll(start));
}

// An answered message whose removal the server refuses is not sent again.
TEST_F(OutboundHeldQueue, AnAnsweredMessageTheServerDoesNotRemoveIsNotHandedOutAgain) {
  const std::string first = _queue.enqueue(call::HeartbeatPayload());
  const std::string second =
      _queue.enqueue(call::MeterValuesPayload(1, Json::array(), 17), std::int64_t{1});
  // A full disk refuses every write, removals too.
  _ri.client().command({"CONFIG", "SET", "min-replicas-to-write", "1"});
  struct Mended {
    redis_utils::RedisInterface& ri;
    ~Mended() { ri.client().command({"CONFIG", "SET", "min-replicas-to-write", "0"}); }
  } mended{_ri};
  _queue.delete_(first);
  EXPECT_EQ(stored_uids().size(), 2u);
  std::optional<OCPPMsg> next = _queue.next();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->uid, second);
  EXPECT_EQ(_queue.uids(), std::vector<std::string>{second});
  _ri.client().command({"CONFIG", "SET", "min-replicas-to-write", "0"});
  _queue.next();
  EXPECT_EQ(stored_uids(), std::vector<std::string>{second});
}

// What is held outlives the program: the next start takes it up from the journal.
TEST(OutboundHeldJournal, TheNextStartTakesUpWhatWasHeld) {
  dcf::testing::TempDir folder{"held-journal"};
  OutboundHeld::keep_journal_in(folder.path());
  OutboundHeld& before = OutboundHeld::of("held-journal-before-the-restart");
  before.hold("41", R"({"uid": "41"})", RecordChange{2, std::nullopt});
  before.set_record({3, std::string(R"({"id_tag": "T"})")});
  // Another instance reads the same journal, as the next start of the program does.
  OutboundHeld& after = OutboundHeld::of("held-journal-after-the-restart");
  OutboundHeld::keep_journal_in(std::nullopt);
  const auto entries = after.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "41");
  // Connector 2's record removed, connector 3's written, connector 4's as the server has it.
  const auto removed = after.record(2);
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(removed->has_value());
  EXPECT_EQ(after.record(3).value_or(std::nullopt), R"({"id_tag": "T"})");
  EXPECT_FALSE(after.record(4).has_value());
  // A uid taken after them follows them.
  EXPECT_GT(
      std::stoll(after.take_uid(redis_utils::RedisInterface(RedisPair::get().persistent_socket()))),
      41);
}

// A journal with steps that do not read (a text where a flag belongs, a uid the queue cannot
// take) gives the others; the journal as it was is kept aside, and the one written in its place
// holds what was taken, the owner's alone.
TEST(OutboundHeldJournal, AStepThatDoesNotReadIsLeftOutAndTheJournalKeptAside) {
  dcf::testing::TempDir folder{"held-journal"};
  const std::string text =
      R"({"last_uid": "44", "steps": [)"
      R"({"uid": "42", "entry": "{}", "removal": "no", "connector": null, "record": null}, )"
      R"({"uid": "x", "entry": "{}", "removal": false, "connector": null, "record": null}, )"
      R"({"uid": "43", "entry": "{\"uid\": \"43\"}", "removal": false, "connector": 1, )"
      R"("record": null}]})";
  const std::filesystem::path file = folder.write("ocpp_outbound_held.json", text);
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  OutboundHeld::keep_journal_in(folder.path());
  OutboundHeld& held = OutboundHeld::of("held-journal-with-bad-steps");
  OutboundHeld::keep_journal_in(std::nullopt);
  const auto entries = held.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "43");
  EXPECT_EQ(held.record(1).value_or("not held"), std::nullopt);
  const Json rewritten = toolbox::parse_json(dcf::testing::read_file(file));
  EXPECT_EQ(rewritten["steps"].size(), 1u) << rewritten.dump();
  EXPECT_EQ((std::filesystem::status(file).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    if (entry.path() != file && entry.path().extension() != ".reserve") {
      aside.push_back(dcf::testing::read_file(entry.path()));
    }
  }
  EXPECT_EQ(aside, std::vector<std::string>{text});
  // A uid taken now follows the journal's last.
  EXPECT_GT(
      std::stoll(held.take_uid(redis_utils::RedisInterface(RedisPair::get().persistent_socket()))),
      44);
}

}  // namespace
}  // namespace dcf::ocpp16
