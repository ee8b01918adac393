#include "ocpp16/handlers/local_authorization_handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ocpp16/text_enums.hpp"
#include "platform/clock.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/scoped_tz.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

namespace dcf::ocpp16 {
namespace {

using testing::RedisPair;
using toolbox::Json;

// 1 May 2024 12:00:00 UTC.
constexpr double MAY_1_NOON = 1714564800.0;
constexpr std::string_view LIST = LocalAuthListHandler::QUEUE_NAME;

class LocalAuth : public ::testing::Test {
 protected:
  void SetUp() override { RedisPair::get().flush_all(); }

  std::optional<std::string> stored(std::string_view id_tag) const {
    const Json text = _ri.hget(LIST, id_tag, {.conversion = false});
    return text.is_null() ? std::nullopt : std::optional<std::string>(text.get<std::string>());
  }
  void put(std::string_view id_tag, std::string_view text) const {
    _ri.client().command({"HSET", LIST, id_tag, text});
  }
  std::set<std::string> tags() const {
    std::set<std::string> out;
    for (const auto& [tag, text] : _list.get_auth_list()) {
      out.insert(tag);
    }
    return out;
  }

  const testing::ScopedTz _east{"JST-9"};  // stamps are UTC whatever the zone
  platform::ManualClock _clock{MAY_1_NOON, 1000.0};
  const platform::ScopedClock _use_clock{_clock};
  redis_utils::RedisInterface _ri{RedisPair::get().persistent_socket()};
  LocalAuthListHandler _list{RedisPair::get().persistent_socket()};
};

TEST_F(LocalAuth, StoredRecordsAreGolden) {
  _list.set_auth_list_item("A", {IdTagInfo(AuthorizationStatus::accepted), "2024-05-01T12:00:00Z"});
  EXPECT_EQ(stored("A"), R"({"id_tag_info": {"status": "Accepted", "parent_id_tag": null, )"
                         R"("expiry_date": null}, "last_updated": "2024-05-01T12:00:00Z"})");
  const std::optional<IdTagInfo> a = _list.get_id_tag_info("A");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, IdTagInfo(AuthorizationStatus::accepted));

  // A received mapping keeps its members and their order.
  const Json received = toolbox::parse_json(
      R"({"expiry_date": "2024-06-01T00:00:00Z", "status": "Blocked", "parent_id_tag": "P"})");
  _list.set_auth_list_item("B", {received, "2024-05-01T12:00:00Z"});
  EXPECT_EQ(stored("B"), R"({"id_tag_info": {"expiry_date": "2024-06-01T00:00:00Z", )"
                         R"("status": "Blocked", "parent_id_tag": "P"}, )"
                         R"("last_updated": "2024-05-01T12:00:00Z"})");
  EXPECT_EQ(_list.get_parent_id_tag("B"), "P");

  // A non-ASCII tag is the field name as it is; texts inside the record are escaped.
  const std::string tag = "K\xc3\xa4rtchen-\xe2\x82\xac";
  _list.set_auth_list_item(tag,
                           {IdTagInfo(AuthorizationStatus::accepted, "\xc3\x84\xf0\x9f\x91\x8d"),
                            "2024-05-01T12:00:00Z"});
  EXPECT_EQ(stored(tag), R"({"id_tag_info": {"status": "Accepted", "parent_id_tag": )"
                         R"("\u00c4\ud83d\udc4d", "expiry_date": null}, )"
                         R"("last_updated": "2024-05-01T12:00:00Z"})");
  EXPECT_EQ(_list.get_parent_id_tag(tag), "\xc3\x84\xf0\x9f\x91\x8d");
  EXPECT_EQ(tags(), (std::set<std::string>{"A", "B", tag}));
}

TEST_F(LocalAuth, LookUps) {
  const auto record = [](std::string_view info) {
    return R"({"id_tag_info": )" + std::string(info) +
           R"(, "last_updated": "2024-05-01T11:00:00Z"})";
  };
  struct Case {
    std::string tag;
    std::optional<std::string> text;  // none: not stored
    std::optional<std::string> status;
    std::optional<std::string> parent;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      {"TAG", record(R"({"status": "Accepted", "parent_id_tag": "P", "expiry_date": null})"),
       "Accepted", "P"},
      {"tag", std::nullopt, std::nullopt, std::nullopt},
      {"blocked", record(R"({"status": "Blocked"})"), "Blocked", std::nullopt},
      {"expired", record(R"({"status": "Expired"})"), "Expired", std::nullopt},
      {"invalid", record(R"({"status": "Invalid"})"), "Invalid", std::nullopt},
      {"concurrent", record(R"({"status": "ConcurrentTx"})"), "ConcurrentTx", std::nullopt},
      {"past", record(R"({"status": "Accepted", "expiry_date": "2024-05-01T11:59:59Z"})"),
       "Expired", std::nullopt},
      {"future", record(R"({"status": "Accepted", "expiry_date": "2024-05-01T12:00:01Z"})"),
       "Accepted", std::nullopt},
      {"now", record(R"({"status": "Accepted", "expiry_date": "2024-05-01T12:00:00Z"})"),
       "Accepted", std::nullopt},
      {"offset", record(R"({"status": "Accepted", "expiry_date": "2024-05-01T13:30:00+02:00"})"),
       "Expired", std::nullopt},
      {"unreadable date", record(R"({"status": "Accepted", "expiry_date": "tomorrow"})"), "Expired",
       std::nullopt},
      {"not json", "{id_tag_info", std::nullopt, std::nullopt},
      {"null info", record("null"), std::nullopt, std::nullopt},
      {"no status", record(R"({"parent_id_tag": "P"})"), std::nullopt, std::nullopt},
      {"extra member", record(R"({"status": "Accepted", "colour": "red"})"), std::nullopt,
       std::nullopt},
      {"no stamp", R"({"id_tag_info": {"status": "Accepted"}})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.text) {
      put(c.tag, *c.text);
    }
  }
  testing::LogCapture capture("LocalAuthListHandler");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    capture.clear();
    const auto status = _list.authorization_status(c.tag);
    EXPECT_EQ(status ? std::optional<std::string>(status->text()) : std::nullopt, c.status);
    EXPECT_EQ(_list.is_authorized(c.tag), c.status == "Accepted");
    EXPECT_EQ(_list.get_parent_id_tag(c.tag), c.parent);
    const bool unreadable = c.text && !c.text->empty() && !c.status;
    bool error_named = false;
    for (const auto& line : capture.lines()) {
      error_named =
          error_named || (line.level == log::ERROR &&
                          line.message.find("id tag '" + c.tag + "' in OCPP:local_auth_list") !=
                              std::string::npos);
    }
    EXPECT_EQ(error_named, unreadable);
  }
  capture.clear();
  _list.authorization_status("unreadable date");
  EXPECT_TRUE(capture.contains(log::WARNING,
                               "authorization_status| the expiry date 'tomorrow' of id tag "
                               "'unreadable date' in OCPP:local_auth_list cannot be read, taken "
                               "as passed"));
  // The stored information itself is not rewritten.
  EXPECT_EQ(_list.get_id_tag_info("past")->status.text(), "Accepted");
  _list.remove_from_auth_list("absent");
  _list.remove_from_auth_list("TAG");
  EXPECT_EQ(_list.authorization_status("TAG"), std::nullopt);
}

// One received entry of SendLocalList.
AuthorizationData entry(std::string tag, std::string_view status = "Accepted") {
  Json info = Json::object();
  info["status"] = status;
  return AuthorizationData(std::move(tag), Nested<IdTagInfo>(std::move(info)));
}

std::vector<AuthorizationData> entries(std::string_view prefix, int count) {
  std::vector<AuthorizationData> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(entry(std::string(prefix) + std::to_string(i)));
  }
  return out;
}

std::set<std::string> names(std::string_view prefix, int count) {
  std::set<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.insert(std::string(prefix) + std::to_string(i));
  }
  return out;
}

TEST_F(LocalAuth, ListUpdates) {
  EXPECT_EQ(_list.version(), 0);
  EXPECT_EQ(LocalAuthListHandler::max_size(), 200);
  struct Step {
    std::string name;
    std::int64_t version;
    std::vector<AuthorizationData> update;
    UpdateType type;
    UpdateStatus status;
    std::set<std::string> tags_after;
    std::int64_t version_after;
    std::vector<std::string> same_bytes;  // tags whose stored text must not change
    std::vector<std::pair<std::string, std::string>> statuses;  // tag -> status after
  };
  using T = UpdateType;
  using S = UpdateStatus;
  const std::vector<Step> steps = {
      {"full", 1, {entry("A"), entry("B"), entry("C")}, T::full, S::accepted, {"A", "B", "C"}, 1},
      {"full replacing", 2, {entry("A"), entry("D")}, T::full, S::accepted, {"A", "D"}, 2},
      {"full empty", 3, {}, T::full, S::accepted, {}, 3},
      {"full A C", 4, {entry("A"), entry("C")}, T::full, S::accepted, {"A", "C"}, 4},
      {"differential A B",
       5,
       {entry("A", "Blocked"), entry("B")},
       T::differential,
       S::accepted,
       {"A", "B", "C"},
       5,
       {"C"},
       {{"A", "Blocked"}, {"B", "Accepted"}}},
      {"differential empty",
       6,
       {},
       T::differential,
       S::accepted,
       {"A", "B", "C"},
       6,
       {"A", "B", "C"}},
      {"repeated tag",
       7,
       {entry("E", "Invalid"), entry("E", "Blocked")},
       T::differential,
       S::accepted,
       {"A", "B", "C", "E"},
       7,
       {"A", "B", "C"},
       {{"E", "Blocked"}}},
      {"lower version", 2, {entry("A")}, T::full, S::accepted, {"A"}, 2},
      {"201 entries", 3, entries("T", 201), T::full, S::failed, {"A"}, 2, {"A"}},
      {"200 entries", 3, entries("T", 200), T::full, S::accepted, names("T", 200), 3},
      {"would leave 201",
       4,
       {entry("T0", "Blocked"), entry("new")},
       T::differential,
       S::failed,
       names("T", 200),
       3,
       {"T0", "T1"}},
      {"stays at 200",
       4,
       {entry("T0", "Blocked")},
       T::differential,
       S::accepted,
       names("T", 200),
       4,
       {"T1"},
       {{"T0", "Blocked"}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    _clock.advance(1.0);
    std::vector<std::pair<std::string, std::optional<std::string>>> before;
    for (const std::string& tag : step.same_bytes) {
      before.emplace_back(tag, stored(tag));
    }
    EXPECT_EQ(_list.set_local_list(step.version, step.update, step.type), step.status);
    EXPECT_EQ(tags(), step.tags_after);
    EXPECT_EQ(_list.auth_list_size(), static_cast<std::int64_t>(step.tags_after.size()));
    EXPECT_EQ(_list.version(), step.version_after);
    for (const auto& [tag, text] : before) {
      EXPECT_EQ(stored(tag), text) << tag;
    }
    for (const auto& [tag, status] : step.statuses) {
      EXPECT_EQ(_list.authorization_status(tag)->text(), status) << tag;
      EXPECT_EQ(_list.get_custom_id_tag_info(tag)->last_updated, utc_now_text()) << tag;
    }
  }
  EXPECT_EQ(_ri.client().execute_command({"EXISTS", LIST}), Json(1));
  _list.set_local_list(9, {}, UpdateType::full);
  EXPECT_EQ(_ri.client().execute_command({"EXISTS", LIST}), Json(0));
  EXPECT_EQ(_ri.get(LocalAuthListHandler::VERSION_KW, {.conversion = false}), "9");
}

TEST_F(LocalAuth, AnEntryWithoutInformationIsRefusedBeforeAnythingIsWritten) {
  _list.set_local_list(1, {entry("A")}, UpdateType::full);
  const std::optional<std::string> before = stored("A");
  EXPECT_THROW(
      _list.set_local_list(2, {entry("B"), AuthorizationData("C", std::nullopt)}, UpdateType::full),
      ValueError);
  EXPECT_EQ(tags(), (std::set<std::string>{"A"}));
  EXPECT_EQ(stored("A"), before);
  EXPECT_EQ(_list.version(), 1);
}

// A reader on another connection sees each Full update whole: the list of one version, never
// an empty or a mixed one.
TEST_F(LocalAuth, FullUpdatesAreSeenWhole) {
  constexpr int TAGS = 50;
  constexpr int UPDATES = 200;
  const auto update_of = [](int version) {
    return entries("V" + std::to_string(version) + "-", TAGS);
  };
  _list.set_local_list(0, update_of(0), UpdateType::full);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> faults{0};
  std::thread reader([&] {
    const redis_utils::RedisInterface ri(RedisPair::get().persistent_socket());
    while (!done.load()) {
      redis_utils::Pipeline both = ri.pipeline(true);
      both.hgetall(LIST).get(LocalAuthListHandler::VERSION_KW);
      const std::vector<Json> replies = both.execute();
      const Json& list = replies[0];
      const std::string prefix = "V" + replies[1].get<std::string>() + "-";
      int matching = 0;
      for (const auto& [tag, text] : list.items()) {
        matching += tag.starts_with(prefix);
      }
      if (list.size() != TAGS || matching != TAGS) {
        ++faults;
      }
      ++reads;
    }
  });
  for (int version = 1; version <= UPDATES; ++version) {
    _list.set_local_list(version, update_of(version), UpdateType::full);
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
}  // namespace dcf::ocpp16
