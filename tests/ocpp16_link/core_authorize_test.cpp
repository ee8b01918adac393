// The id-tag authorisation of the Core profile with the real key store, local list and cache on
// the Redis pair, online against the scripted central system and offline: each row checks the
// verdict, the Authorize frames sent, the cache afterwards, the refusals shown and the lines.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ocpp16/handlers/local_authorization_handler.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/ocpp16_link/link_fixture.hpp"

namespace dcf::ocpp16::testing {
namespace {

using dcf::testing::ScriptedCentralSystem;
using dcf::testing::wait_until;
using std::chrono::seconds;
using Lines = std::vector<std::string>;

// One store's entry for the row's tag.
struct Entry {
  std::string status;
  std::optional<std::string> expiry_date;
};

struct AuthRow {
  std::string name;
  bool online;
  std::vector<std::pair<std::string, std::string>> keys;  // stored texts
  std::optional<Entry> list;
  std::optional<Entry> cache;
  Json authorize;  // the central system's Authorize entry; null: Accepted
  std::string id_tag;
  bool result;
  std::size_t frames;                 // Authorize requests the central system received
  std::optional<std::string> cached;  // the tag's status in the cache afterwards
  Lines lines;                        // the chain's lines; one ending in "*" is a prefix
};

const std::string LOCAL = "_authorize| trying to authorize locally";
const std::string OFFLINE = "_authorize| no connection with CSMS";
const std::string PAST = "2020-01-01T00:00:00Z";

std::string asked(const std::string& tag) {
  return "_authorize| id_tag: " + tag;
}
std::string in_list(bool yes) {
  return std::string("_local_authorize| local_list_authorized: ") + (yes ? "True" : "False");
}
std::string in_cache(bool yes) {
  return std::string("_local_authorize| cache_authorized: ") + (yes ? "True" : "False");
}
std::string verdict(const std::string& tag, bool yes) {
  return "authorize| id_tag: " + tag + " - auth_result: " + (yes ? "True" : "False");
}
Lines to_csms(const std::string& tag) {
  return {"_csms_authorize| payload: AuthorizePayload(id_tag='" + tag + "')",
          "_csms_authorize| res: *"};
}
Lines join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}
Json answer(const std::string& status) {
  return {{"result", {{"idTagInfo", {{"status", status}}}}}};
}

bool chain_line(const std::string& line) {
  for (const char* prefix :
       {"authorize|", "_authorize|", "_local_authorize|", "_csms_authorize|"}) {
    if (line.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

bool lines_match(const Lines& seen, const Lines& expected) {
  if (seen.size() != expected.size()) {
    return false;
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const std::string& want = expected[i];
    const bool prefix = !want.empty() && want.back() == '*';
    if (prefix ? !seen[i].starts_with(want.substr(0, want.size() - 1)) : seen[i] != want) {
      return false;
    }
  }
  return true;
}

std::string printed(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += "\n  " + line.substr(0, 200);
  }
  return text;
}

class Authorization : public LinkTest, public ::testing::WithParamInterface<AuthRow> {
 protected:
  static void store(LocalAuthHandler& handler, const std::string& tag, const Entry& entry) {
    handler.set_auth_list_item(
        tag, CustomIdTagInfo{IdTagInfo(entry.status, std::nullopt, entry.expiry_date),
                             "2024-05-01T10:00:00Z"});
  }
};

TEST_P(Authorization, TheChainDecides) {
  const AuthRow& row = GetParam();
  Json script = Json::object();
  if (!row.authorize.is_null()) {
    script["Authorize"] = row.authorize;
  }
  ScriptedCentralSystem cs(script);
  set_keys(row.online ? cs.url("") : "ws://127.0.0.1:1/", "CP_1");
  put("TransactionMessageAttempts", "1");  // a refused answer is given up at once
  for (const auto& [key, text] : row.keys) {
    put(key, text);
  }
  build();
  if (row.list) {
    store(*cp->local_auth_list_mgmt->local_list_manager, row.id_tag, *row.list);
  }
  if (row.cache) {
    store(*cp->auth_cache, row.id_tag, *row.cache);
  }
  if (row.online) {
    start_link(true);
    ASSERT_TRUE(wait_until([this] { return connection_ok(); }, seconds(15)));
  }
  core_log.clear();

  EXPECT_EQ(loop.run(cp->core->authorize(row.id_tag), seconds(40)), row.result);

  EXPECT_EQ(calls_of(cs.record(), "Authorize").size(), row.frames);
  const std::optional<IdTagInfo> cached = cp->auth_cache->get_id_tag_info(row.id_tag);
  EXPECT_EQ(cached ? std::optional<std::string>(cached->status.text()) : std::nullopt, row.cached);
  EXPECT_EQ(ca.calls_of("show_invalid_card").size(), row.result ? 0u : 1u);
  Lines seen;
  for (const std::string& line : core_log.messages()) {
    if (chain_line(line)) {
      seen.push_back(line);
    }
  }
  EXPECT_TRUE(lines_match(seen, row.lines))
      << "seen:" << printed(seen) << "\nexpected:" << printed(row.lines);
}

const std::vector<std::pair<std::string, std::string>> FREE_MODE = {
    {"OcppFreeMode", "true"},
    {"OcppFreeModeConnector1", "12345678"},
    {"OcppFreeModeConnector2", "FREE-2"}};

std::vector<std::pair<std::string, std::string>> with(
    std::vector<std::pair<std::string, std::string>> keys,
    std::initializer_list<std::pair<std::string, std::string>> more) {
  keys.insert(keys.end(), more.begin(), more.end());
  return keys;
}

const Json NOTHING = nullptr;

INSTANTIATE_TEST_SUITE_P(
    Rows, Authorization,
    ::testing::Values(
        // Free mode.
        AuthRow{"FreeModeTagOfConnector2",
                true,
                FREE_MODE,
                std::nullopt,
                std::nullopt,
                answer("Blocked"),
                "FREE-2",
                true,
                0,
                std::nullopt,
                {"authorize| OcppFreeMode authorized id_tag: FREE-2"}},
        AuthRow{"FreeModeDigitOnlyTagIsAText",
                false,
                FREE_MODE,
                std::nullopt,
                std::nullopt,
                NOTHING,
                "12345678",
                true,
                0,
                std::nullopt,
                {"authorize| OcppFreeMode authorized id_tag: 12345678"}},
        AuthRow{"FreeModeOneAsNumber",
                false,
                with(FREE_MODE, {{"OcppFreeMode", "1"}}),
                std::nullopt,
                std::nullopt,
                NOTHING,
                "FREE-2",
                true,
                0,
                std::nullopt,
                {"authorize| OcppFreeMode authorized id_tag: FREE-2"}},
        AuthRow{"FreeModeOtherTagRunsTheChain", true, FREE_MODE, std::nullopt, std::nullopt,
                NOTHING, "T-1", true, 1, "Accepted",
                join({{asked("T-1"), LOCAL, in_list(false), in_cache(false)},
                      to_csms("T-1"),
                      {verdict("T-1", true)}})},
        AuthRow{"FreeModeOffIgnoresTheTags", true, with(FREE_MODE, {{"OcppFreeMode", "false"}}),
                std::nullopt, std::nullopt, answer("Invalid"), "FREE-2", false, 1, "Invalid",
                join({{asked("FREE-2"), LOCAL, in_list(false), in_cache(false)},
                      to_csms("FREE-2"),
                      {verdict("FREE-2", false)}})},
        // Offline.
        AuthRow{"OfflineWithoutLocalAuthorizeOffline",
                false,
                {{"LocalAuthorizeOffline", "false"}},
                Entry{"Accepted"},
                Entry{"Accepted"},
                NOTHING,
                "T-1",
                false,
                0,
                "Accepted",
                {asked("T-1"), OFFLINE, verdict("T-1", false)}},
        AuthRow{"OfflineWithBothStoresOff",
                false,
                {{"LocalAuthListEnabled", "false"}, {"AuthorizationCacheEnabled", "false"}},
                Entry{"Accepted"},
                Entry{"Accepted"},
                NOTHING,
                "T-1",
                false,
                0,
                "Accepted",
                {asked("T-1"), OFFLINE, LOCAL, verdict("T-1", false)}},
        AuthRow{
            "OfflineAcceptedInTheList",
            false,
            {},
            Entry{"Accepted"},
            std::nullopt,
            NOTHING,
            "T-1",
            true,
            0,
            std::nullopt,
            {asked("T-1"), OFFLINE, LOCAL, in_list(true), in_cache(false), verdict("T-1", true)}},
        AuthRow{
            "OfflineUnknownTag",
            false,
            {{"AllowOfflineTxForUnknownId", "true"}},
            std::nullopt,
            std::nullopt,
            NOTHING,
            "T-1",
            false,
            0,
            std::nullopt,
            {asked("T-1"), OFFLINE, LOCAL, in_list(false), in_cache(false), verdict("T-1", false)}},
        AuthRow{"ListAcceptedCacheBlocked",
                false,
                {},
                Entry{"Accepted"},
                Entry{"Blocked"},
                NOTHING,
                "T-1",
                false,
                0,
                "Blocked",
                {asked("T-1"), OFFLINE, LOCAL, in_list(true), verdict("T-1", false)}},
        AuthRow{"ListBlockedCacheNotConsulted",
                false,
                {},
                Entry{"Blocked"},
                Entry{"Accepted"},
                NOTHING,
                "T-1",
                false,
                0,
                "Accepted",
                {asked("T-1"), OFFLINE, LOCAL, verdict("T-1", false)}},
        AuthRow{
            "ListExpiredCacheAccepted",
            false,
            {},
            Entry{"Expired"},
            Entry{"Accepted"},
            NOTHING,
            "T-1",
            true,
            0,
            "Accepted",
            {asked("T-1"), OFFLINE, LOCAL, in_list(false), in_cache(true), verdict("T-1", true)}},
        AuthRow{"CacheBlockedOfflineRefuses",
                false,
                {},
                std::nullopt,
                Entry{"Blocked"},
                NOTHING,
                "T-1",
                false,
                0,
                "Blocked",
                {asked("T-1"), OFFLINE, LOCAL, in_list(false), verdict("T-1", false)}},
        AuthRow{
            "ListEntryPastItsExpiryOffline",
            false,
            {},
            Entry{"Accepted", PAST},
            std::nullopt,
            NOTHING,
            "T-1",
            false,
            0,
            std::nullopt,
            {asked("T-1"), OFFLINE, LOCAL, in_list(false), in_cache(false), verdict("T-1", false)}},
        // Online.
        AuthRow{"OnlineAcceptedLocallyAsksNoOne",
                true,
                {},
                Entry{"Accepted"},
                std::nullopt,
                answer("Blocked"),
                "T-1",
                true,
                0,
                std::nullopt,
                {asked("T-1"), LOCAL, in_list(true), in_cache(false), verdict("T-1", true)}},
        AuthRow{"OnlineBlockedLocallyTheCentralSystemDecides",
                true,
                {},
                Entry{"Blocked"},
                std::nullopt,
                NOTHING,
                "T-1",
                true,
                1,
                "Accepted",
                join({{asked("T-1"), LOCAL}, to_csms("T-1"), {verdict("T-1", true)}})},
        AuthRow{"OnlineWithoutPreAuthorizeAsksEvenForAListedTag",
                true,
                {{"LocalPreAuthorize", "false"}},
                Entry{"Accepted"},
                std::nullopt,
                answer("Invalid"),
                "T-1",
                false,
                1,
                "Invalid",
                join({{asked("T-1")}, to_csms("T-1"), {verdict("T-1", false)}})},
        AuthRow{"OnlineBlockedAnswerIsCached",
                true,
                {},
                std::nullopt,
                std::nullopt,
                answer("Blocked"),
                "T-1",
                false,
                1,
                "Blocked",
                join({{asked("T-1"), LOCAL, in_list(false), in_cache(false)},
                      to_csms("T-1"),
                      {verdict("T-1", false)}})},
        AuthRow{
            "OnlineCacheOffNeitherReadNorWritten",
            true,
            {{"AuthorizationCacheEnabled", "false"}},
            std::nullopt,
            Entry{"Blocked"},
            answer("Accepted"),
            "T-1",
            true,
            1,
            "Blocked",
            join({{asked("T-1"), LOCAL, in_list(false)}, to_csms("T-1"), {verdict("T-1", true)}})},
        AuthRow{"OnlineListEntryPastItsExpiryAsks",
                true,
                {},
                Entry{"Accepted", PAST},
                std::nullopt,
                NOTHING,
                "T-1",
                true,
                1,
                "Accepted",
                join({{asked("T-1"), LOCAL, in_list(false), in_cache(false)},
                      to_csms("T-1"),
                      {verdict("T-1", true)}})},
        // A central system that gives no usable answer.
        AuthRow{"CallError",
                true,
                {},
                std::nullopt,
                std::nullopt,
                Json{{"error", "SecurityError"}, {"description", "unknown card"}},
                "T-1",
                false,
                1,
                std::nullopt,
                join({{asked("T-1"), LOCAL, in_list(false), in_cache(false)},
                      to_csms("T-1"),
                      {"authorize| exception: *", verdict("T-1", false)}})},
        AuthRow{"AnswerWithoutIdTagInfo",
                true,
                {},
                std::nullopt,
                std::nullopt,
                Json{{"result", Json::object()}},
                "T-1",
                false,
                1,
                std::nullopt,
                join({{asked("T-1"), LOCAL, in_list(false), in_cache(false)},
                      to_csms("T-1"),
                      {"authorize| exception: *", verdict("T-1", false)}})},
        AuthRow{"Silence",
                true,
                {},
                std::nullopt,
                std::nullopt,
                Json{{"unanswered", true}},
                "T-1",
                false,
                1,
                std::nullopt,
                {asked("T-1"), LOCAL, in_list(false), in_cache(false), to_csms("T-1")[0],
                 "_csms_authorize| res: None", verdict("T-1", false)}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace dcf::ocpp16::testing
