#include "system/charge_index.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "tests/fixtures/redis_pair.hpp"
#include "tests/system/station_fixture.hpp"
#include "toolbox/json.hpp"

namespace dcf::system {
namespace {

using dcf::testing::RedisPair;
using testing::raw_field;
using testing::ScopedTz;
using toolbox::Json;

constexpr double EARLIEST = -std::numeric_limits<double>::infinity();

TEST(ChargeStartScore, FromTheUtcStartElseFromTheKeysLocalTailElseTheEarliest) {
  const ScopedTz madrid("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    const char* key;
    std::optional<std::string> start;
    double score;
  };
  const Case cases[] = {
      {"charge-0:s", "2024-05-01 08:00:00", 1714550400},
      {"charge-0:s", "\"2024-05-01 08:00:00\"", 1714550400},  // stored as JSON text
      {"charge-0:s", "null", EARLIEST},
      {"charge-0:s", "not a time", EARLIEST},
      {"charge-0:s", "2024-05-01 08:00", EARLIEST},
      // A start in the record decides, whatever the tail says.
      {"charge-0:2020-01-01 00:00:00", "2024-05-01 08:00:00", 1714550400},
      // Without a start, the tail as the board's local time: summer +2, winter +1.
      {"charge-0:2024-05-01 10:00:00", std::nullopt, 1714550400},
      {"charge-0:2024-01-10 09:00:00", std::nullopt, 1704873600},
      // The hour skipped at the change to summer time is no time; the repeated one its first.
      {"charge-0:2024-03-31 02:30:00", std::nullopt, EARLIEST},
      {"charge-0:2024-10-27 02:30:00", std::nullopt, 1729989000},
      // Past 2038 on the program's own calendar, the zone's rules too, where time_t has 32 bits
      // as well: after every earlier start.
      {"charge-0:2037-12-31 23:00:00", std::nullopt, 2145909600},
      {"charge-0:2040-05-01 10:00:00", std::nullopt, 2219472000},
      {"charge-0:0a1b2c3d4e5f6071", std::nullopt, EARLIEST},
      {"charge", std::nullopt, EARLIEST},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(charge_start_score(c.key, c.start), c.score)
        << c.key << " / " << c.start.value_or("(none)");
  }
}

// The server refuses every write while the object lives.
class FullStore {
 public:
  FullStore() { server().command({"CONFIG", "SET", "maxmemory", "1"}); }
  ~FullStore() { server().command({"CONFIG", "SET", "maxmemory", "0"}); }

 private:
  static dcf::testing::RedisServer& server() { return RedisPair::get().persistent_server(); }
};

TEST(SaveChargeRecord, WritesTheRecordAndItsEntryTogetherOrNeither) {
  RedisPair::get().flush_all();
  const redis_utils::RedisInterface store(RedisPair::get().persistent_socket());
  const auto score_of = [&](const std::string& key) {
    return store.client().execute_command({"ZSCORE", CHARGE_INDEX_KEY, key});
  };
  save_charge_record(
      store, "charge-1:a",
      Json{{"start", "2024-05-01 08:00:00"}, {"energy", 12.5}, {"evcc_id", nullptr}});
  EXPECT_EQ(raw_field(store, "charge-1:a", "start"), "2024-05-01 08:00:00");
  EXPECT_EQ(raw_field(store, "charge-1:a", "energy"), "12.5");
  EXPECT_EQ(raw_field(store, "charge-1:a", "evcc_id"), "null");
  EXPECT_EQ(score_of("charge-1:a"), "1714550400");

  {
    const FullStore full;
    EXPECT_ANY_THROW(
        save_charge_record(store, "charge-1:b", Json{{"start", "2024-05-02 08:00:00"}}));
  }
  EXPECT_EQ(store.exists({"charge-1:b"}), 0);
  EXPECT_TRUE(score_of("charge-1:b").is_null());
  EXPECT_EQ(store.client().command({"ZCARD", CHARGE_INDEX_KEY})->integer, 1);
}

}  // namespace
}  // namespace dcf::system
