#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace dcf::redis_utils {
namespace {

using testing::RedisPair;

class DataOperations : public ::testing::Test {
 protected:
  void SetUp() override { RedisPair::get().flush_all(); }
  RedisInterface ri{RedisPair::get().volatile_socket()};
  // What the server holds, read past the class.
  std::optional<std::string> raw(std::string_view key) {
    return reply_text(ri.client().command({"GET", key}).get());
  }
};

TEST_F(DataOperations, GetAndSetWithAndWithoutConversion) {
  struct Case {
    Json value;
    std::string stored;
    Json read_back;
  };
  const std::vector<Case> cases = {
      {5, "5", 5},
      {"5", "5", 5},
      {"abc", "abc", "abc"},
      {true, "true", true},
      {2.5, "2.5", 2.5},
      {30.0, "30.0", 30.0},
      {nullptr, "null", nullptr},
      {Json{{"a", 1}, {"b", "x"}}, "{\"a\": 1, \"b\": \"x\"}", Json{{"a", 1}, {"b", "x"}}},
      {Json::array({1, "two"}), "[1, \"two\"]", Json::array({1, "two"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_TRUE(ri.set("k", c.value));
    EXPECT_EQ(raw("k"), c.stored);
    EXPECT_EQ(ri.get("k"), c.read_back);
    EXPECT_EQ(ri.get("k", {.conversion = false}), Json(c.stored));
  }
}

TEST_F(DataOperations, WithoutConversionOnlyTextBytesAndNumbersGoOut) {
  EXPECT_TRUE(ri.set("k", 5, {.conversion = false}));
  EXPECT_EQ(raw("k"), "5");
  EXPECT_TRUE(ri.set("k", 0.1, {.conversion = false}));
  EXPECT_EQ(raw("k"), "0.1");
  EXPECT_TRUE(ri.set("k", Json::binary({0x00, 0xff, 0x41}), {.conversion = false}));
  EXPECT_EQ(raw("k"), std::string("\0\xff"
                                  "A",
                                  3));
  for (const Json& refused : {Json(true), Json(nullptr), Json::array({1}), Json{{"a", 1}}}) {
    EXPECT_THROW(ri.set("k", refused, {.conversion = false}), DataError) << refused;
  }
  EXPECT_THROW(ri.lrem("l", 0, Json{{"a", 1}}), DataError);
}

TEST_F(DataOperations, GetOfMissingKey) {
  try {
    ri.get("abc");
    FAIL() << "no error";
  } catch (const dcf::KeyError& e) {
    EXPECT_EQ(e.key(), "Invalid key abc");
  }
  EXPECT_EQ(ri.get("abc", {.silent = true}), Json(nullptr));
  // A stored null is a value, not a missing key.
  ri.set("n", nullptr);
  EXPECT_EQ(ri.get("n"), Json(nullptr));
}

TEST_F(DataOperations, SetConditionsAndExpiry) {
  EXPECT_TRUE(ri.set("k", 1, {.nx = true}));
  EXPECT_FALSE(ri.set("k", 2, {.nx = true}));
  EXPECT_FALSE(ri.set("other", 2, {.xx = true}));
  EXPECT_EQ(ri.get("k"), 1);
  EXPECT_TRUE(ri.set("e", 1, {.ex = 100}));
  EXPECT_TRUE(ri.set("p", 1, {.px = 100000}));
  EXPECT_GT(ri.client().command({"TTL", "e"})->integer, 0);
  EXPECT_GT(ri.client().command({"PTTL", "p"})->integer, 1000);
}

TEST_F(DataOperations, Hashes) {
  EXPECT_EQ(ri.hset("h", "a", Json{{"x", 1}}), 1);
  EXPECT_EQ(ri.hset("h", "a", 2), 0);
  EXPECT_EQ(ri.hget("h", "a"), 2);
  EXPECT_EQ(ri.hget("h", "a", {.conversion = false}), "2");
  EXPECT_EQ(ri.hget("h", "missing"), Json(nullptr));
  EXPECT_EQ(ri.hget("nohash", "a"), Json(nullptr));
  EXPECT_THROW(ri.hset("h", "a", nullptr), DataError);
  EXPECT_THROW(ri.hset("h", Json::object()), DataError);
  EXPECT_FALSE(ri.hsetnx("h", "a", 3));
  EXPECT_TRUE(ri.hsetnx("h", "b", Json{{"y", 2}}));
  EXPECT_EQ(ri.hget("h", "a"), 2);
  EXPECT_EQ(ri.hget("h", "b", {.conversion = false}), "{\"y\": 2}");
  EXPECT_THROW(ri.hsetnx("h", "c", nullptr), DataError);
  ri.hdel("h", {"b"});

  // A null inside a mapping becomes the text null; the caller's mapping stays unchanged.
  const Json mapping = {{"n", nullptr}, {"7", "seven"}, {"true", 1}, {"null", "x"}};
  EXPECT_EQ(ri.hset("h", mapping), 4);
  EXPECT_EQ(mapping["n"], Json(nullptr));
  EXPECT_EQ(ri.hget("h", "n", {.conversion = false}), "null");
  EXPECT_EQ(ri.hget("h", "n"), Json(nullptr));

  // Field names are never encoded, but decoded on the way back.
  const Dict typed = ri.hgetall("h");
  const Dict expected = {{"a", 2}, {"n", nullptr}, {7, "seven"}, {true, 1}, {nullptr, "x"}};
  EXPECT_EQ(typed, expected);
  const Dict texts = ri.hgetall("h", {.conversion = false});
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[2], (std::pair<Json, Json>{"7", "seven"}));

  EXPECT_TRUE(ri.hgetall("nohash").empty());
  EXPECT_TRUE(ri.hgetall("nohash", {.conversion = false}).empty());
  EXPECT_TRUE(ri.hexists("h", "null"));
  ri.hdel("h", {"null", "7"});
  EXPECT_FALSE(ri.hexists("h", "null"));
  EXPECT_DOUBLE_EQ(ri.hincrbyfloat("f", "x", 1.5), 1.5);
  EXPECT_DOUBLE_EQ(ri.hincrbyfloat("f", "x"), 2.5);
}

TEST_F(DataOperations, HgetallLaterFieldWinsWhenNamesDecodeAlike) {
  ri.hset("h", Json{{"1", "first"}, {"1.0", "second"}, {"\"s\"", "q"}, {"s", "plain"}});
  const Dict expected = {{1, "second"}, {"s", "plain"}};
  EXPECT_EQ(ri.hgetall("h"), expected);
}

TEST_F(DataOperations, Lists) {
  ri.lpush("l", {"a", "b", "c"});
  EXPECT_EQ(ri.lrange("l", 0, -1), (std::vector<std::string>{"c", "b", "a"}));
  ri.delete_("l");
  ri.rpush("l", {"a", Json{{"k", 1}}, 3});
  EXPECT_EQ(ri.lrange("l", 0, -1), (std::vector<std::string>{"a", "{\"k\": 1}", "3"}));
  EXPECT_EQ(ri.llen("l"), 3);
  EXPECT_EQ(ri.llen("none"), 0);
  EXPECT_EQ(ri.lindex("l", 1), "{\"k\": 1}");
  EXPECT_EQ(ri.lindex("l", 9), std::nullopt);
  EXPECT_EQ(ri.rpop("l"), 3);
  EXPECT_EQ(ri.rpop("l"), (Json{{"k", 1}}));
  EXPECT_EQ(ri.lpop("l"), "a");
  EXPECT_EQ(ri.lpop("l"), Json(nullptr));

  // lrem compares with the stored text.
  ri.rpush("l", {Json{{"k", 1}}, "x"});
  EXPECT_EQ(ri.lrem("l", 0, "{\"k\": 1}"), 1);
  EXPECT_TRUE(ri.ltrim("l", 1, -1));
  EXPECT_EQ(ri.llen("l"), 0);

  EXPECT_THROW(ri.rpush("l", {}), ResponseError);
  ri.set("str", "x");
  EXPECT_THROW(ri.rpush("str", {1}), ResponseError);
}

TEST_F(DataOperations, BlockingPops) {
  EXPECT_EQ(ri.blpop("empty", 0.1), Json(nullptr));
  std::thread pusher([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RedisInterface(RedisPair::get().volatile_socket()).rpush("q2", {Json{{"v", 1}}, "tail"});
  });
  const std::string_view lists[] = {"q1", "q2"};
  EXPECT_EQ(ri.blpop(lists, 5), (Json{{"v", 1}}));
  EXPECT_EQ(ri.brpop(lists), "tail");
  pusher.join();
}

TEST_F(DataOperations, DeleteChecksNamesBeforeSending) {
  ri.set("a", 1);
  ri.set("b", 1);
  EXPECT_EQ(ri.delete_("a"), 1);
  EXPECT_EQ(ri.delete_("a"), 0);
  ri.set("a", 1);
  EXPECT_EQ(ri.delete_(Json::array({"a", "b", "c"})), 2);

  ri.set("a", 1);
  try {
    ri.delete_(Json::array({"a", 5}));
    FAIL() << "no error";
  } catch (const dcf::ValueError& e) {
    EXPECT_STREQ(e.what(), "All elements in 'names' list must be strings");
  }
  EXPECT_EQ(ri.exists({"a"}), 1);
  for (const Json& bad : {Json(5), Json(nullptr), Json{{"a", 1}}}) {
    try {
      ri.delete_(bad);
      FAIL() << "no error";
    } catch (const dcf::ValueError& e) {
      EXPECT_STREQ(e.what(), "The 'names' argument must be a string or a list of strings");
    }
  }
  EXPECT_THROW(ri.delete_(Json::array()), ResponseError);
}

TEST_F(DataOperations, KeysCountersAndExpiry) {
  ri.set("cfg:a", 1);
  ri.set("cfg:b", 5.5);
  ri.set("other", 1);
  auto found = ri.keys("cfg:*");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"cfg:a", "cfg:b"}));
  EXPECT_EQ(ri.keys().size(), 3u);
  const std::vector<std::string> wanted = {"cfg:a", "missing", "cfg:b"};
  EXPECT_EQ(ri.mget(wanted), (std::vector<std::optional<std::string>>{"1", std::nullopt, "5.5"}));
  EXPECT_EQ(ri.incr("cfg:a"), 2);
  EXPECT_EQ(ri.incr("cfg:a", 10), 12);
  EXPECT_THROW(ri.incr("cfg:b"), ResponseError);
  EXPECT_EQ(ri.exists({"cfg:a", "cfg:b", "nope"}), 2);

  ri.expire("other", 100);
  EXPECT_GT(ri.client().command({"TTL", "other"})->integer, 0);
  ri.persist("other");
  EXPECT_EQ(ri.client().command({"TTL", "other"})->integer, -1);
  EXPECT_TRUE(ri.rename("other", "renamed"));
  EXPECT_EQ(ri.get("renamed"), 1);
  EXPECT_THROW(ri.rename("nothing", "x"), ResponseError);
}

}  // namespace
}  // namespace dcf::redis_utils
