/*
 * Checks the records that TransactionsCacheHandler keeps per connector in a Redis hash: their
 * exact text, how they are read back, and the keep-alive thread that refreshes them. Tests write
 * through the handler and compare the raw field, or plant raw text and see what the handler makes
 * of it. The wall clock is a manual one that moves only when a test advances it, so expected
 * stamps are exact. Keep-alives run on threads of their own, so their effects are waited for with
 * a time limit.
 */
#include "ocpp16/handlers/transactions_cache_handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/recording_adapters.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/scoped_tz.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

namespace dcf::ocpp16 {
namespace {

using namespace std::chrono;
using testing::RedisPair;
using toolbox::Json;

// 5 March 2024 07:08:09 UTC.
constexpr double MARCH_5 = 1709622489.0;

class TransactionsCache : public ::testing::Test {
 protected:
  void SetUp() override { RedisPair::get().flush_all(); }

  // Gives the field's text without conversion, so tests compare exactly what is stored; an absent
  // field gives nullopt.
  std::optional<std::string> stored(std::int64_t connector_id) {
    const Json value = _ri.hget(TransactionsCacheHandler::TRANSACTIONS,
                                std::to_string(connector_id), {.conversion = false});
    return value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
  }
  // Writes past the handler, which lets a test plant text that the handler itself would not
  // produce.
  void put(std::string_view field, std::string_view text) {
    _ri.hset(TransactionsCacheHandler::TRANSACTIONS, field, Json(std::string(text)),
             {.conversion = false});
  }

  // The order of these members matters. The time zone and the manual clock are in place before the
  // handler is built, and the handler, declared last, is destroyed first, while the clock and the
  // measurer it uses still exist.
  const testing::ScopedTz _east{"JST-9"};
  platform::ManualClock _clock{MARCH_5, 1000.0};
  const platform::ScopedClock _use_clock{_clock};
  redis_utils::RedisInterface _ri{RedisPair::get().persistent_socket()};
  testing::RecordingMeasurer _ma;
  TransactionsCacheHandler _tc{RedisPair::get().persistent_socket(), _ma};
};

TEST_F(TransactionsCache, StoredRecordsAreExactAndSurviveARoundTrip) {
  const std::vector<std::pair<TransactionData, std::string>> cases = {
      {{"TAG", "2024-03-05T07:08:09Z", "2024-03-05T07:08:14Z", std::nullopt, std::nullopt,
        std::nullopt},
       R"({"id_tag": "TAG", "start": "2024-03-05T07:08:09Z", "last_alive": )"
       R"("2024-03-05T07:08:14Z", "transaction_id": null, "end": null, "reason": null, )"
       R"("meter_alive": null})"},
      {{"TAG", "2024-03-05T07:08:09Z", "2024-03-05T07:08:14Z", 17, std::nullopt, Reason::hard_reset,
        4321},
       R"({"id_tag": "TAG", "start": "2024-03-05T07:08:09Z", "last_alive": )"
       R"("2024-03-05T07:08:14Z", "transaction_id": 17, "end": null, "reason": "HardReset", )"
       R"("meter_alive": 4321})"},
  };
  for (const auto& [record, text] : cases) {
    _tc.update_transaction(3, record);
    // Member order, spacing and explicit nulls are all part of the stored form, so the text is
    // compared and not the parsed JSON.
    EXPECT_EQ(stored(3), text);
    const std::optional<TransactionData> read = _tc.get_cached_transaction(3);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, record);
    EXPECT_EQ(read->to_text(), text);
  }
}

TEST_F(TransactionsCache, AddedTransactionIsCachedInUtcWithItsKeepAlive) {
  // Set before the transaction is added, because the new record takes the meter's reading at once:
  // 700 in the text below.
  _ma.set_meter_value(2, 700);
  _tc.add_transaction(2, std::nullopt, "T");
  EXPECT_EQ(stored(2),
            R"({"id_tag": "T", "start": "2024-03-05T07:08:09Z", "last_alive": )"
            R"("2024-03-05T07:08:09Z", "transaction_id": null, "end": null, "reason": null, )"
            R"("meter_alive": 700})");
  EXPECT_TRUE(_tc.has_active_transaction(2));
  EXPECT_EQ(_tc.get_transaction_id(2), std::nullopt);
  EXPECT_EQ(_tc.get_transaction_id_tag(2), "T");
  EXPECT_TRUE(_tc.keep_alive_running(2));

  // The keep-alive's next pass writes the time of that pass, in UTC, and the meter then.
  _ma.set_meter_value(2, 750);
  // The meter is changed before the clock moves, so a pass begun after the advance finds both new
  // values: 60 s after 07:08:09 is 07:09:09, with 750 on the meter.
  _clock.advance(60.0);
  EXPECT_TRUE(testing::wait_until(
      [&] { return _tc.get_cached_transaction(2)->last_alive == "2024-03-05T07:09:09Z"; }));
  EXPECT_EQ(_tc.get_cached_transaction(2)->meter_alive, 750);
  EXPECT_EQ(_tc.get_cached_transaction(2)->start, "2024-03-05T07:08:09Z");

  // A new transaction replaces the record (reason gone) and the earlier keep-alive.
  _tc.modify_transaction(2, [](TransactionData& r) { r.reason = Reason::hard_reset; });
  // The capture covers the replacement alone, so the single message checked below is that of the
  // first transaction's keep-alive.
  const testing::LogCapture stops("UpdateTransactionThread", log::CRITICAL);
  _tc.add_transaction(2, 5, "U");
  const TransactionData replaced = *_tc.get_cached_transaction(2);
  EXPECT_EQ(replaced.start, "2024-03-05T07:09:09Z");
  EXPECT_EQ(replaced.reason, std::nullopt);
  EXPECT_EQ(replaced.transaction_id, 5);
  EXPECT_EQ(stops.messages(),
            std::vector<std::string>{"Stopping UpdateTransactionThread gracefully ..."});
  EXPECT_TRUE(_tc.keep_alive_running(2));

  // A stop ends the keep-alive at once, not at the end of its 5-second wait.
  _tc.remove_transaction(2);
  // The limit of three seconds is below the keep-alive's wait of five, so a thread that slept its
  // wait out could fail this.
  EXPECT_TRUE(testing::wait_until([&] { return !_tc.keep_alive_running(2); }, seconds(3)));
  EXPECT_EQ(stored(2), std::nullopt);
}

TEST_F(TransactionsCache, ReadersOnAnEmptyAndOnAFilledCache) {
  EXPECT_TRUE(_tc.get_cached_transactions().empty());
  EXPECT_EQ(_tc.get_cached_transaction(1), std::nullopt);
  EXPECT_FALSE(_tc.has_active_transaction(1));
  EXPECT_EQ(_tc.get_transaction_id(1), std::nullopt);
  EXPECT_EQ(_tc.get_transaction_id_tag(1), std::nullopt);
  EXPECT_EQ(_tc.get_conn_id_by_id_tag("T"), std::nullopt);
  EXPECT_EQ(_tc.get_transaction_by_id(7),
            std::make_pair(std::optional<std::int64_t>(), std::optional<TransactionData>()));

  _tc.add_transaction(2, 7, "T", false);
  _tc.add_transaction(1, std::nullopt, "T", false);
  _tc.add_transaction(3, std::nullopt, "OFF", false);
  const auto all = _tc.get_cached_transactions();
  ASSERT_EQ(all.size(), 3u);
  // Keys stay texts; two records with one tag give the connector the store gives first.
  const auto first_t = std::find_if(all.begin(), all.end(),
                                    [](const auto& entry) { return entry.second.id_tag == "T"; });
  // The expected connector is looked up in the map just read, since the hash's order is not fixed
  // and either 1 or 2 may come first.
  EXPECT_EQ(_tc.get_conn_id_by_id_tag("T"), std::stoll(first_t->first));
  EXPECT_EQ(_tc.get_transaction_by_id(7).first, 2);
  EXPECT_EQ(_tc.get_transaction_by_id(7).second->id_tag, "T");
  // A record without id never matches an id.
  EXPECT_EQ(_tc.get_transaction_by_id(0).first, std::nullopt);
  // Writing a connector without a record creates one.
  _tc.update_transaction(4, {"W", "a", "b", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_TRUE(_tc.has_active_transaction(4));
}

// Tells three outcomes apart: a record lacking only the optional members is read, well-formed JSON
// of another shape counts as no record, and text that is no JSON throws on a single read.
TEST_F(TransactionsCache, StoredValuesThatAreNoRecord) {
  // Without end, reason and meter_alive (a record of an earlier version): all absent.
  put("1", R"({"id_tag": "A", "start": "s", "last_alive": "l", "transaction_id": 3})");
  EXPECT_EQ(_tc.get_cached_transaction(1),
            (TransactionData{"A", "s", "l", 3, std::nullopt, std::nullopt}));

  struct Case {
    const char* name;
    std::string text;
  };
  // Apart from the array, each text differs from a readable record in one point, so a failure
  // names the rule that broke.
  const std::vector<Case> no_record = {
      {"an extra member",
       R"({"id_tag": "A", "start": "s", "last_alive": "l", "transaction_id": 3, "x": 1})"},
      {"no transaction_id", R"({"id_tag": "A", "start": "s", "last_alive": "l"})"},
      {"an id that is no number",
       R"({"id_tag": "A", "start": "s", "last_alive": "l", "transaction_id": "3"})"},
      {"a reason that is no Reason",
       R"({"id_tag": "A", "start": "s", "last_alive": "l", "transaction_id": 3, "reason": "x"})"},
      {"a meter that is no whole number",
       R"({"id_tag": "A", "start": "s", "last_alive": "l", "transaction_id": 3, )"
       R"("meter_alive": 1.5})"},
      {"not an object", "[1]"},
  };
  for (const Case& c : no_record) {
    put("2", c.text);
    EXPECT_EQ(_tc.get_cached_transaction(2), std::nullopt) << c.name;
    EXPECT_FALSE(_tc.has_active_transaction(2)) << c.name;
    // A refresh must leave alone what it cannot read; the stored text is compared next to show
    // that it was not overwritten.
    EXPECT_FALSE(_tc.refresh_last_alive(2)) << c.name;
    EXPECT_EQ(stored(2), c.text) << c.name;  // nothing written back
    // Started after the single reads, so the one line counted comes from reading the whole map.
    // The map still holds connector 1's good record: one bad entry does not cost the others.
    const testing::LogCapture log("OCPP_TransactionsCacheHandler", log::ERROR);
    const auto all = _tc.get_cached_transactions();
    ASSERT_EQ(all.size(), 1u) << c.name;
    EXPECT_EQ(all[0].first, "1");
    ASSERT_EQ(log.lines().size(), 1u) << c.name;
    // rfind from position 0 tests for a prefix only; the rest of the message, which tells the
    // cause, is left open.
    EXPECT_EQ(log.lines()[0].message.rfind(
                  "get_cached_transactions| left out the record of connector 2: ", 0),
              0u);
  }
  // Text that is not JSON fails a single read, and is left out of the whole map.
  put("2", "{not json");
  EXPECT_THROW(_tc.get_cached_transaction(2), ValueError);
  EXPECT_EQ(_tc.get_cached_transactions().size(), 1u);
  // The search by tag also gets past the broken entry and finds connector 1.
  EXPECT_EQ(_tc.get_conn_id_by_id_tag("A"), 1);
}

TEST_F(TransactionsCache, RemovalAndItsKeepAlive) {
  const testing::LogCapture log("OCPP_TransactionsCacheHandler", log::ERROR);
  put("1", R"({"id_tag": "A", "start": "s", "last_alive": "l", "transaction_id": 3})");
  // The record goes even though there is no thread to stop; the missing thread is only logged as
  // an error.
  _tc.remove_transaction(1);  // left from an earlier run: no keep-alive was ever started
  EXPECT_EQ(stored(1), std::nullopt);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message.rfind("remove_transaction| last_alive thread not found", 0), 0u);

  _tc.add_transaction(2, 9, "B");
  _tc.remove_transaction(2);
  // A stopped keep-alive stays known to the handler, so removing again is quiet and the count
  // stays at the one line from connector 1.
  _tc.remove_transaction(2);  // the stopped thread again: no "not found"
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(TransactionsCache, AFailingKeepAlivePassIsLoggedAndTheNextFollows) {
  _tc.add_transaction(1, 4, "A");
  const testing::LogCapture log("UpdateTransactionThread", log::ERROR);
  // Breaks the record under a running keep-alive, so its next pass fails on reading.
  put("1", "{not json");
  EXPECT_TRUE(testing::wait_until([&] { return !log.lines().empty(); }, seconds(20)));
  EXPECT_EQ(log.lines().at(0).message.rfind("run| refresh of connector 1 failed", 0), 0u);
  // The failure is caught within the pass: the thread lives on and needs no restart once a
  // readable record is back.
  EXPECT_TRUE(_tc.keep_alive_running(1));
  // The planted last_alive is "old" and the clock has not moved, so finding 07:08:09 there can
  // only come from a later pass.
  _tc.update_transaction(1, {"A", "s", "old", 4, std::nullopt, std::nullopt});
  EXPECT_TRUE(testing::wait_until(
      [&] { return _tc.get_cached_transaction(1)->last_alive == "2024-03-05T07:08:09Z"; },
      seconds(20)));
}

}  // namespace
}  // namespace dcf::ocpp16
