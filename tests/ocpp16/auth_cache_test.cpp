#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ocpp16/handlers/local_authorization_handler.hpp"
#include "platform/clock.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/json.hpp"

namespace dcf::ocpp16 {
namespace {

using testing::RedisPair;
using toolbox::Json;

// 1 May 2024 12:00:00 UTC.
constexpr double MAY_1_NOON = 1714564800.0;
constexpr std::string_view CACHE = LocalAuthCacheHandler::QUEUE_NAME;

std::string tag(int i) {
  std::string digits = std::to_string(i);
  return "T" + std::string(3 - std::min<std::size_t>(3, digits.size()), '0') + digits;
}

enum class Kind { accepted, blocked, invalid, expired, valid_later, unreadable };

class AuthCache : public ::testing::Test {
 protected:
  void SetUp() override { RedisPair::get().flush_all(); }

  // `count` entries T000, T001, ... stamped one second apart, T000 the oldest, each of its kind.
  void fill(int count, const std::function<Kind(int)>& kind_of = {}) {
    const auto noon = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(MAY_1_NOON));
    for (int i = 0; i < count; ++i) {
      const std::string stamp = format_time(noon - std::chrono::seconds(1000 - i));
      const Kind kind = kind_of ? kind_of(i) : Kind::accepted;
      if (kind == Kind::unreadable) {
        _ri.client().command({"HSET", CACHE, tag(i), "{\"id_tag_info\": 7}"});
        continue;
      }
      const AuthorizationStatus status = kind == Kind::blocked   ? AuthorizationStatus::blocked
                                         : kind == Kind::invalid ? AuthorizationStatus::invalid
                                                                 : AuthorizationStatus::accepted;
      std::optional<std::string> expiry;
      if (kind == Kind::expired) {
        expiry = "2024-05-01T11:00:00Z";
      } else if (kind == Kind::valid_later) {
        expiry = "2024-05-02T00:00:00Z";
      }
      _cache.set_auth_list_item(tag(i), {IdTagInfo(status, std::nullopt, expiry), stamp});
    }
  }
  std::set<std::string> cached() const {
    std::set<std::string> out;
    for (const auto& [id_tag, text] : _cache.get_auth_list()) {
      out.insert(id_tag);
    }
    return out;
  }

  platform::ManualClock _clock{MAY_1_NOON, 1000.0};
  const platform::ScopedClock _use_clock{_clock};
  redis_utils::RedisInterface _ri{RedisPair::get().persistent_socket()};
  LocalAuthCacheHandler _cache{RedisPair::get().persistent_socket()};
};

std::set<std::string> range(int from, int to) {
  std::set<std::string> out;
  for (int i = from; i < to; ++i) {
    out.insert(tag(i));
  }
  return out;
}

std::set<std::string> operator+(std::set<std::string> a, const std::set<std::string>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

TEST_F(AuthCache, EvictionOnAFullCache) {
  struct Case {
    std::string name;
    int entries;
    std::function<Kind(int)> kind_of;
    std::string written;
    std::size_t size_after;
    std::set<std::string> removed;
  };
  const auto blocked_150_to_154 = [](int i) {
    return i >= 150 && i < 155 ? Kind::blocked : Kind::accepted;
  };
  const std::vector<Case> cases = {
      {"199 entries", 199, {}, "NEW", 200, {}},
      {"200 accepted", 200, {}, "NEW", 191, range(0, 10)},
      {"written tag cached, survives", 200, {}, "T100", 190, range(0, 10)},
      {"written tag among the oldest", 200, {}, "T005", 191, range(0, 10) + range(5, 6)},
      {"5 blocked", 200, blocked_150_to_154, "NEW", 186, range(150, 155) + range(0, 10)},
      {"5 blocked, written tag survives", 200, blocked_150_to_154, "T100", 185,
       range(150, 155) + range(0, 10)},
      {"195 not accepted", 200, [](int i) { return i >= 5 ? Kind::invalid : Kind::accepted; },
       "NEW", 1, range(0, 200)},
      // expired ones go with the sweep, however young; a later expiry keeps its entry
      {"expired first", 200,
       [](int i) {
         return i >= 190 && i < 195   ? Kind::expired
                : i >= 100 && i < 103 ? Kind::valid_later
                                      : Kind::accepted;
       },
       "NEW", 186, range(190, 195) + range(0, 10)},
      {"unreadable entry", 200, [](int i) { return i == 150 ? Kind::unreadable : Kind::accepted; },
       "NEW", 190, range(150, 151) + range(0, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisPair::get().flush_all();
    fill(c.entries, c.kind_of);
    const std::set<std::string> before = cached();
    _cache.update_cache_item(c.written, IdTagInfo(AuthorizationStatus::accepted));
    const std::set<std::string> after = cached();
    EXPECT_EQ(after.size(), c.size_after);
    std::set<std::string> removed;
    for (const std::string& t : before) {
      if (!after.contains(t)) {
        removed.insert(t);
      }
    }
    if (c.removed.contains(c.written)) {
      removed.insert(c.written);  // deleted by the eviction, then written again
    }
    EXPECT_EQ(removed, c.removed);
    ASSERT_TRUE(after.contains(c.written));
    const std::optional<CustomIdTagInfo> written = _cache.get_custom_id_tag_info(c.written);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->last_updated, "2024-05-01T12:00:00Z");
  }
}

TEST_F(AuthCache, EntriesOfTheSameSecondGoInTheOrderTheServerListsThem) {
  fill(200);
  // T000 to T014 share the oldest stamp.
  for (int i = 0; i < 15; ++i) {
    _cache.set_auth_list_item(tag(i),
                              {IdTagInfo(AuthorizationStatus::accepted), "2024-05-01T10:00:00Z"});
  }
  std::set<std::string> expected;
  for (const auto& [id_tag, text] : _cache.get_auth_list()) {
    if (id_tag < tag(15) && expected.size() < 10) {
      expected.insert(id_tag);
    }
  }
  _cache.update_cache_item("NEW", IdTagInfo(AuthorizationStatus::accepted));
  const std::set<std::string> after = cached();
  std::set<std::string> removed;
  for (const std::string& t : range(0, 200)) {
    if (!after.contains(t)) {
      removed.insert(t);
    }
  }
  EXPECT_EQ(removed, expected);
}

TEST_F(AuthCache, ClearCache) {
  _cache.clear_cache();
  EXPECT_EQ(_cache.auth_list_size(), 0);
  fill(200);
  _cache.clear_cache();
  EXPECT_EQ(_cache.auth_list_size(), 0);
  _cache.update_cache_item("NEW", IdTagInfo(AuthorizationStatus::blocked));
  EXPECT_EQ(cached(), (std::set<std::string>{"NEW"}));
  EXPECT_EQ(_cache.authorization_status("NEW")->text(), "Blocked");
}

TEST_F(AuthCache, ListVersionAndCacheSurviveARestartOfTheServer) {
  LocalAuthListHandler list(RedisPair::get().persistent_socket());
  list.set_local_list(
      5, {AuthorizationData("L", Nested<IdTagInfo>(IdTagInfo(AuthorizationStatus::accepted)))},
      UpdateType::full);
  _cache.update_cache_item("C", toolbox::parse_json(R"({"status": "Blocked"})"));
  const std::vector<std::pair<std::string, std::string>> list_before = list.get_auth_list();
  const std::vector<std::pair<std::string, std::string>> cache_before = _cache.get_auth_list();

  RedisPair::get().persistent_server().restart();
  const LocalAuthListHandler list_after(RedisPair::get().persistent_socket());
  const LocalAuthCacheHandler cache_after(RedisPair::get().persistent_socket());
  EXPECT_EQ(list_after.version(), 5);
  EXPECT_EQ(list_after.get_auth_list(), list_before);
  EXPECT_EQ(cache_after.get_auth_list(), cache_before);
  EXPECT_TRUE(list_after.is_authorized("L"));
  EXPECT_EQ(cache_after.authorization_status("C")->text(), "Blocked");
}

}  // namespace
}  // namespace dcf::ocpp16
