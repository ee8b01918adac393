// The charging profile store on the Redis pair: stored form, reading back, admission, overlap,
// the sweep with the remote-start hold, unreadable values and the clearing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "profile_store_fixture.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::ocpp16::testing {
namespace {

using dcf::testing::LogCapture;
using namespace std::chrono_literals;

constexpr const char* STORE_LOGGER = "OCPP_SmartChargingProfilesHandler";

TEST_F(ProfileStoreTest, StoredTextsAreExactAndReadBackEqual) {
  const ChargingProfile minimal = make_profile(Json{
      {"charging_schedule", {{"start_schedule", nullptr}}}, {"charging_profile_kind", "Relative"}});
  const ChargingProfile full = make_profile(Json::parse(R"({"charging_profile_id": 7,
      "stack_level": 3, "charging_profile_purpose": "TxProfile", "charging_profile_kind": "Recurring",
      "transaction_id": 42, "recurrency_kind": "Daily", "valid_from": "2024-01-01T10:00:00+02:00",
      "valid_to": "2024-12-31T00:00:00Z",
      "charging_schedule": {"charging_rate_unit": "W", "duration": 3600, "min_charging_rate": 6,
        "charging_schedule_period": [{"start_period": 0, "limit": 11000.5, "number_phases": 3},
                                     {"start_period": 60, "limit": 7360}]}})"));
  const ChargingProfile non_ascii =
      make_profile(Json{{"valid_to", "2030-01-01 \u00e9t\u00e9 \U0001F600"}});

  EXPECT_EQ(SmartChargingProfilesHandler::profile_text(minimal),
            R"({"charging_profile_id": 1, "stack_level": 0, "charging_profile_purpose": )"
            R"("TxDefaultProfile", "charging_profile_kind": "Relative", "charging_schedule": )"
            R"({"charging_rate_unit": "A", "charging_schedule_period": [{"start_period": 0, )"
            R"("limit": 16.0, "number_phases": null}], "duration": null, "start_schedule": null, )"
            R"("min_charging_rate": null}, "transaction_id": null, "recurrency_kind": null, )"
            R"("valid_from": null, "valid_to": null})");
  EXPECT_EQ(
      SmartChargingProfilesHandler::profile_text(full),
      R"({"charging_profile_id": 7, "stack_level": 3, "charging_profile_purpose": )"
      R"("TxProfile", "charging_profile_kind": "Recurring", "charging_schedule": )"
      R"({"charging_rate_unit": "W", "charging_schedule_period": [{"start_period": 0, )"
      R"("limit": 11000.5, "number_phases": 3}, {"start_period": 60, "limit": 7360.0, )"
      R"("number_phases": null}], "duration": 3600, "start_schedule": "2024-01-01T00:00:00Z", )"
      R"("min_charging_rate": 6.0}, "transaction_id": 42, "recurrency_kind": "Daily", )"
      R"("valid_from": "2024-01-01T10:00:00+02:00", "valid_to": "2024-12-31T00:00:00Z"})");
  EXPECT_NE(SmartChargingProfilesHandler::profile_text(non_ascii).find(
                R"("valid_to": "2030-01-01 \u00e9t\u00e9 \ud83d\ude00")"),
            std::string::npos);

  for (const ChargingProfile& profile : {minimal, full, non_ascii}) {
    dcf::testing::RedisPair::get().flush_all();
    store._add_charging_profile(1, profile);
    EXPECT_EQ(stored_text(1, profile.charging_profile_id),
              SmartChargingProfilesHandler::profile_text(profile));
    const std::vector<ChargingProfile> read = store.get_profiles(1);
    ASSERT_EQ(read.size(), 1U);
    EXPECT_EQ(read[0], profile);
  }
}

TEST_F(ProfileStoreTest, ReadingAMapFailsAtTheFirstBadMemberInRecordOrder) {
  struct Case {
    Json patch;
    bool fails;
  };
  const std::vector<Case> cases = {
      {{{"charging_profile_purpose", "Nonsense"}, {"charging_profile_kind", "Nonsense"}}, true},
      {{{"charging_profile_purpose", "txprofile"}}, true},
      {{{"charging_profile_kind", nullptr}}, true},
      {{{"charging_schedule", nullptr}}, true},
      {{{"charging_schedule", {{"charging_rate_unit", "kW"}}}}, true},
      {{{"charging_schedule",
         {{"charging_schedule_period", Json::array({{{"start_period", 0}}})}}}},
       true},
      {{{"charging_schedule", {{"charging_schedule_period", Json::array({7})}}}}, true},
      {{{"charging_schedule", {{"charging_schedule_period", nullptr}}}}, true},
      {{{"recurrency_kind", {{"a", 1}}}}, true},
      {{{"recurrency_kind", "Monthly"}, {"extra", 1}}, false},
      {{{"charging_schedule", {{"charging_schedule_period", Json::array()}}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch.dump());
    if (c.fails) {
      EXPECT_THROW(make_profile(c.patch), dcf::Error);
    } else {
      EXPECT_NO_THROW(make_profile(c.patch));
    }
  }
  // The purpose is read before the kind, a missing schedule fails at its unit.
  try {
    make_profile({{"charging_profile_purpose", "Nonsense"}, {"charging_profile_kind", "Nonsense"}});
  } catch (const dcf::Error& error) {
    EXPECT_EQ(std::string(error.what()), "'Nonsense' is not a valid ChargingProfilePurposeType");
  }
  Json no_schedule = profile_map();
  no_schedule.erase("charging_schedule");
  try {
    SmartChargingProfilesHandler::deserialize_charging_profile(no_schedule);
    ADD_FAILURE() << "a profile without schedule was read";
  } catch (const dcf::Error& error) {
    EXPECT_EQ(std::string(error.what()), "None is not a valid ChargingRateUnitType");
  }
  EXPECT_FALSE(make_profile({{"recurrency_kind", "Monthly"}}).recurrency_kind);
  EXPECT_EQ(make_profile({{"recurrency_kind", "Daily"}}).recurrency_kind, RecurrencyKind::daily);
  const ChargingProfile text_limit =
      make_profile({{"charging_schedule",
                     {{"charging_schedule_period", {{{"start_period", 0}, {"limit", "10.5"}}}}}}});
  EXPECT_EQ(text_limit.charging_schedule.record()->charging_schedule_period[0].record()->limit,
            10.5);
}

struct AdmissionCase {
  const char* name;
  std::int64_t connector_id;
  Json patch;
  std::optional<std::string> refusal;  // the line after "...| Rejected due to ", none: admitted
};

// `count` periods of 6 A, a minute apart.
Json periods(int count) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) {
    list.push_back({{"start_period", i * 60}, {"limit", 6}});
  }
  return list;
}

TEST_F(ProfileStoreTest, AdmissionRulesDecideInOrder) {
  cache_transaction(1, 5);
  cache_transaction(2, std::nullopt);
  const Json tx_profile = {{"charging_profile_purpose", "TxProfile"}};
  const auto with = [](Json base, const Json& more) {
    base.merge_patch(more);
    return base;
  };
  const Json relative = {{"charging_profile_kind", "Relative"},
                         {"charging_schedule", {{"start_schedule", nullptr}}}};
  const std::vector<AdmissionCase> cases = {
      {"connector 0", 0, {}, std::nullopt},
      {"connector N", 2, {}, std::nullopt},
      {"below range", -1, {}, "connector_id being out of value range."},
      {"above range", 3, {}, "connector_id being out of value range."},
      {"station max on 0",
       0,
       {{"charging_profile_purpose", "ChargePointMaxProfile"}},
       std::nullopt},
      {"station max on 1",
       1,
       {{"charging_profile_purpose", "ChargePointMaxProfile"}},
       "profile with purpose ChargePointMaxProfile and connector id not 0."},
      {"tx of the cached transaction", 1, with(tx_profile, {{"transaction_id", 5}}), std::nullopt},
      {"tx of another transaction", 1, with(tx_profile, {{"transaction_id", 6}}),
       "profile with purpose TxProfile and no active transaction of given transaction id."},
      {"tx without id, transaction cached", 1, tx_profile,
       "profile with purpose TxProfile and no active transaction of given transaction id."},
      {"tx without id on a transaction without id", 2, tx_profile, std::nullopt},
      {"tx on 0 naming a transaction", 0, with(tx_profile, {{"transaction_id", 5}}),
       "profile with purpose TxProfile and no active transaction of given transaction id."},
      {"tx on 0 without id", 0, tx_profile, "being a TxProfile and connector_id was set to 0."},
      {"recurring without kind",
       1,
       {{"charging_profile_kind", "Recurring"}},
       "charging profile kind being Recurring and not having a recurrency kind set."},
      {"recurring with kind",
       1,
       {{"charging_profile_kind", "Recurring"}, {"recurrency_kind", "Weekly"}},
       std::nullopt},
      {"relative on 0", 0, relative,
       "charging profile kind being Relative and connector id being 0."},
      {"relative on 1 without start", 1, relative, std::nullopt},
      {"no period",
       1,
       {{"charging_schedule", {{"charging_schedule_period", Json::array()}}}},
       "a schedule without any period."},
      {"first period at 60",
       1,
       {{"charging_schedule",
         {{"charging_schedule_period", {{{"start_period", 60}, {"limit", 6}}}}}}},
       "first charging schedule period start period 60 being different than 0."},
      {"absolute without start",
       1,
       {{"charging_schedule", {{"start_schedule", nullptr}}}},
       "charging profile kind being Recurring or Absolute and not having a set start_schedule."},
      {"periods going back",
       1,
       {{"charging_schedule",
         {{"charging_schedule_period",
           {{{"start_period", 0}, {"limit", 6}},
            {{"start_period", 3600}, {"limit", 6}},
            {{"start_period", 1800}, {"limit", 6}}}}}}},
       "a start period of a schedule being smaller than a previous start period."},
      {"periods repeating",
       1,
       {{"charging_schedule",
         {{"charging_schedule_period",
           {{{"start_period", 0}, {"limit", 6}}, {{"start_period", 0}, {"limit", 7}}}}}}},
       "a start period of a schedule being smaller than a previous start period."},
      {"rules 5 and 9: 5 speaks",
       1,
       {{"charging_profile_kind", "Recurring"},
        {"charging_schedule",
         {{"charging_schedule_period",
           {{{"start_period", 0}, {"limit", 6}}, {{"start_period", 0}, {"limit", 7}}}}}}},
       "charging profile kind being Recurring and not having a recurrency kind set."},
      {"0 phases",
       1,
       {{"charging_schedule",
         {{"charging_schedule_period",
           {{{"start_period", 0}, {"limit", 6}, {"number_phases", 0}}}}}}},
       "a number of phases outside 1 to 3."},
      {"4 phases",
       1,
       {{"charging_schedule",
         {{"charging_schedule_period",
           {{{"start_period", 0}, {"limit", 6}, {"number_phases", 4}}}}}}},
       "a number of phases outside 1 to 3."},
      {"1 and 3 phases",
       1,
       {{"charging_schedule",
         {{"charging_schedule_period",
           {{{"start_period", 0}, {"limit", 6}, {"number_phases", 1}},
            {{"start_period", 1}, {"limit", 6}, {"number_phases", 3}}}}}}},
       std::nullopt},
      // The store's limits, as the SmartCharging keys report them.
      {"the highest stack level", 1, {{"stack_level", 8}}, std::nullopt},
      {"a stack level above it",
       1,
       {{"stack_level", 9}},
       "stack level 9 being above ChargeProfileMaxStackLevel 8."},
      {"the most periods",
       1,
       {{"charging_schedule", {{"charging_schedule_period", periods(48)}}}},
       std::nullopt},
      {"a period more",
       1,
       {{"charging_schedule", {{"charging_schedule_period", periods(49)}}}},
       "49 schedule periods being more than ChargingScheduleMaxPeriods 48."},
  };
  for (const AdmissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture lines(STORE_LOGGER, log::INFO);
    const ChargingProfile profile = make_profile(c.patch);
    const ChargingProfileStatus status = store.set_charging_profile(c.connector_id, profile);
    const std::vector<LogCapture::Line> seen = lines.lines();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].message, "g | Validating profile: " + profile.repr());
    if (c.refusal) {
      EXPECT_EQ(status, ChargingProfileStatus::rejected);
      EXPECT_EQ(seen[1].level, log::ERROR);
      EXPECT_EQ(seen[1].message, "validate_charging_profile| Rejected due to " + *c.refusal);
      EXPECT_TRUE(stored_text(c.connector_id, 1).empty());
    } else {
      EXPECT_EQ(status, ChargingProfileStatus::accepted);
      EXPECT_EQ(seen[1].message, "validate_charging_profile| Accepted. All checks passed.");
      EXPECT_EQ(stored_text(c.connector_id, 1),
                SmartChargingProfilesHandler::profile_text(profile));
      store._remove_charging_profile(c.connector_id, 1);
    }
  }
}

TEST_F(ProfileStoreTest, AnAdmittedProfileDisplacesItsPurposeAndStackLevelOnItsConnectorOnly) {
  const auto put = [&](std::int64_t conn, std::int64_t id, std::int64_t stack,
                       const char* purpose) {
    return store.set_charging_profile(conn, make_profile({{"charging_profile_id", id},
                                                          {"stack_level", stack},
                                                          {"charging_profile_purpose", purpose}}));
  };
  ASSERT_EQ(put(1, 3, 1, "TxDefaultProfile"), ChargingProfileStatus::accepted);
  ASSERT_EQ(put(2, 4, 1, "TxDefaultProfile"), ChargingProfileStatus::accepted);
  ASSERT_EQ(put(0, 5, 1, "TxDefaultProfile"), ChargingProfileStatus::accepted);
  ASSERT_EQ(put(0, 6, 1, "ChargePointMaxProfile"), ChargingProfileStatus::accepted);
  ASSERT_EQ(put(2, 3, 8, "TxDefaultProfile"), ChargingProfileStatus::accepted);

  // Same purpose and stack level, new id: the old one goes, the other connectors keep theirs.
  ASSERT_EQ(put(1, 7, 1, "TxDefaultProfile"), ChargingProfileStatus::accepted);
  EXPECT_EQ(stored_ids(1), std::vector<std::string>{"7"});
  EXPECT_EQ(stored_ids(2), (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(stored_ids(0), (std::vector<std::string>{"5", "6"}));

  // Same id, other stack level: overwritten in place.
  ASSERT_EQ(put(1, 7, 2, "TxDefaultProfile"), ChargingProfileStatus::accepted);
  ASSERT_EQ(store.get_profiles(1).size(), 1U);
  EXPECT_EQ(store.get_profiles(1)[0].stack_level, 2);

  // A refused profile displaces nothing.
  ASSERT_EQ(put(1, 8, 2, "ChargePointMaxProfile"), ChargingProfileStatus::rejected);
  EXPECT_EQ(stored_ids(1), std::vector<std::string>{"7"});

  store._remove_charging_profile(1, 99);  // not stored: no error
  EXPECT_EQ(stored_ids(1), std::vector<std::string>{"7"});
}

TEST_F(ProfileStoreTest, TheSweepRemovesExpiredProfilesAndTransactionProfilesWithoutTransaction) {
  platform::ManualClock clock(1'700'000'000.0);  // 2023-11-14T22:13:20Z
  platform::ScopedClock scoped(clock);
  cache_transaction(2, 11);
  store._add_charging_profile(
      1, make_profile({{"charging_profile_id", 1}, {"valid_to", "2023-11-14T22:13:20Z"}}));
  store._add_charging_profile(
      1, make_profile({{"charging_profile_id", 2}, {"valid_to", "2023-11-14T23:13:19+01:00"}}));
  store._add_charging_profile(1, make_profile({{"charging_profile_id", 3},
                                               {"charging_profile_purpose", "TxProfile"},
                                               {"transaction_id", 11}}));
  store._add_charging_profile(2, make_profile({{"charging_profile_id", 4},
                                               {"charging_profile_purpose", "TxProfile"},
                                               {"transaction_id", 12}}));
  store._add_charging_profile(2, make_profile({{"charging_profile_id", 5},
                                               {"charging_profile_purpose", "TxProfile"},
                                               {"valid_to", "2020-01-01T00:00:00Z"}}));
  store._add_charging_profile(0, make_profile({{"charging_profile_id", 6}, {"valid_to", ""}}));
  store._add_charging_profile(
      3, make_profile({{"charging_profile_id", 7}, {"valid_to", "2020-01-01T00:00:00Z"}}));
  store.delete_obsolete_profiles();
  EXPECT_EQ(stored_ids(1), std::vector<std::string>{"1"});  // valid_to == now stays
  EXPECT_EQ(stored_ids(2), std::vector<std::string>{"4"});  // any cached transaction keeps it
  EXPECT_EQ(stored_ids(0), std::vector<std::string>{"6"});
  EXPECT_EQ(stored_ids(3), std::vector<std::string>{"7"});  // above the count: not swept
  clock.advance(1.0);
  store.delete_obsolete_profiles();
  EXPECT_TRUE(stored_ids(1).empty());
}

TEST_F(ProfileStoreTest, ARemoteStartProfileIsHeldUntilItsTransactionIsCachedOrThePatienceEnds) {
  platform::ManualClock clock(1'700'000'000.0);
  platform::ScopedClock scoped(clock);
  const auto tx = [](std::int64_t id) {
    return make_profile({{"charging_profile_id", id}, {"charging_profile_purpose", "TxProfile"}});
  };
  const auto coming = SmartChargingProfilesHandler::TxProfileFor::coming_transaction;
  // Connector 1: held for 60 s, the transaction is cached after 30 s, then it ends.
  ASSERT_EQ(store.set_charging_profile(1, tx(1), coming), ChargingProfileStatus::accepted);
  store.hold_tx_profile(1, 1, 60s);
  // Connector 2: held for 60 s, no transaction comes.
  ASSERT_EQ(store.set_charging_profile(2, tx(2), coming), ChargingProfileStatus::accepted);
  store.hold_tx_profile(2, 2, 60s);
  // Connector 2 also holds an older TxProfile nobody holds.
  store._add_charging_profile(2, tx(3));

  clock.advance(30.0);
  store.delete_obsolete_profiles();
  EXPECT_EQ(stored_ids(1), std::vector<std::string>{"1"});
  EXPECT_EQ(stored_ids(2), std::vector<std::string>{"2"});

  cache_transaction(1, 8);
  store.delete_obsolete_profiles();
  clock.advance(29.0);
  store.delete_obsolete_profiles();
  EXPECT_EQ(stored_ids(1), std::vector<std::string>{"1"});
  EXPECT_EQ(stored_ids(2), std::vector<std::string>{"2"});

  clock.advance(1.0);  // 60 s: connector 2's patience is over
  store.delete_obsolete_profiles();
  EXPECT_TRUE(stored_ids(2).empty());
  EXPECT_EQ(stored_ids(1), std::vector<std::string>{"1"});

  tc.remove_transaction(1);  // the transaction ended: the hold went with its start
  store.delete_obsolete_profiles();
  EXPECT_TRUE(stored_ids(1).empty());
}

TEST_F(ProfileStoreTest, ATxProfileNeedsItsConnectorsTransactionUnlessARemoteStartBringsIt) {
  const ChargingProfile tx = make_profile({{"charging_profile_purpose", "TxProfile"}});
  LogCapture errors(STORE_LOGGER, log::ERROR);
  EXPECT_EQ(store.set_charging_profile(1, tx), ChargingProfileStatus::rejected);
  EXPECT_EQ(errors.messages(),
            std::vector<std::string>{"validate_charging_profile| Rejected due to profile with "
                                     "purpose TxProfile and no transaction on connector 1."});
  EXPECT_TRUE(stored_ids(1).empty());
  EXPECT_EQ(store.set_charging_profile(
                1, tx, SmartChargingProfilesHandler::TxProfileFor::coming_transaction),
            ChargingProfileStatus::accepted);
  EXPECT_EQ(stored_ids(1), std::vector<std::string>{"1"});
}

TEST_F(ProfileStoreTest, TheStationHoldsSixteenProfilesAtMost) {
  const auto profile = [](std::int64_t id, std::int64_t stack_level) {
    return make_profile({{"charging_profile_id", id}, {"stack_level", stack_level}});
  };
  // Connector 0 and 1 with eight each, stack levels 1 to 8.
  for (std::int64_t conn : {0, 1}) {
    for (std::int64_t level = 1; level <= 8; ++level) {
      ASSERT_EQ(store.set_charging_profile(conn, profile(conn * 10 + level, level)),
                ChargingProfileStatus::accepted);
    }
  }
  LogCapture errors(STORE_LOGGER, log::ERROR);
  EXPECT_EQ(store.set_charging_profile(2, profile(30, 0)), ChargingProfileStatus::rejected);
  EXPECT_EQ(errors.messages(),
            std::vector<std::string>{"validate_charging_profile| Rejected due to more than "
                                     "MaxChargingProfilesInstalled 16 profiles being installed."});
  // One that replaces a stored one, by id or by purpose and stack level, fits.
  EXPECT_EQ(store.set_charging_profile(1, profile(11, 0)), ChargingProfileStatus::accepted);
  EXPECT_EQ(store.set_charging_profile(1, profile(40, 0)), ChargingProfileStatus::accepted);
  EXPECT_EQ(stored_ids(1).size(), 8u);
  EXPECT_TRUE(stored_ids(2).empty());
}

TEST_F(ProfileStoreTest, AnUnreadableValueIsSkippedEverywhereUntilAClearRemovesIt) {
  LogCapture errors(STORE_LOGGER, log::ERROR);
  store._add_charging_profile(1, make_profile({{"charging_profile_id", 1}}));
  store_raw(1, "2", "not json");
  store_raw(1, "3", R"({"charging_profile_id": 3, "stack_level": 0,
      "charging_profile_purpose": "MaxProfile", "charging_profile_kind": "Absolute"})");
  store._add_charging_profile(1, make_profile({{"charging_profile_id", 4}, {"stack_level", 4}}));

  const std::vector<ChargingProfile> read = store.get_profiles(1);
  ASSERT_EQ(read.size(), 2U);
  EXPECT_EQ(read[0].charging_profile_id + read[1].charging_profile_id, 5);
  std::vector<std::string> lines = errors.messages();
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 2U);
  const std::string prefix =
      "get_profiles| skipped the unreadable profile in hash OCPP:charging_profiles_connector_1, ";
  EXPECT_EQ(lines[0].rfind(prefix + "field 2: dcf::ValueError: ", 0), 0U) << lines[0];
  EXPECT_EQ(lines[1], prefix +
                          "field 3: dcf::ValueError: 'MaxProfile' is not a valid "
                          "ChargingProfilePurposeType");

  store.delete_obsolete_profiles();
  ASSERT_EQ(store.set_charging_profile(1, make_profile({{"charging_profile_id", 5}})),
            ChargingProfileStatus::accepted);
  EXPECT_EQ(stored_ids(1), (std::vector<std::string>{"2", "3", "4", "5"}));
  store.clear_smart_charging_profiles(std::nullopt, 1);
  EXPECT_TRUE(stored_ids(1).empty());
}

TEST_F(ProfileStoreTest, ClearingRemovesWhatEveryGivenCriterionMatches) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> profile_id;
    std::optional<std::int64_t> connector_id;
    std::optional<std::string> purpose;
    std::optional<std::int64_t> stack_level;
    std::vector<std::string> left0, left1, left2;
  };
  // Connector 0: 10 (max, 1). Connector 1: A=1 (default, 1), B=2 (tx, 2), C=3 (tx, 3).
  // Connector 2: 7 (default, 2).
  const std::vector<Case> cases = {
      {"id on any connector", 7, 2, std::nullopt, std::nullopt, {"10"}, {"1", "2", "3"}, {}},
      {"unknown id", 99, std::nullopt, std::nullopt, std::nullopt, {"10"}, {"1", "2", "3"}, {"7"}},
      {"connector alone", std::nullopt, 1, std::nullopt, std::nullopt, {"10"}, {}, {"7"}},
      {"nothing given", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, {}, {}},
      {"purpose and stack on a connector",
       std::nullopt,
       1,
       "TxDefaultProfile",
       2,
       {"10"},
       {"1", "2", "3"},
       {"7"}},
      {"purpose on a connector", std::nullopt, 1, "TxProfile", std::nullopt, {"10"}, {"1"}, {"7"}},
      {"stack on a connector", std::nullopt, 1, std::nullopt, 3, {"10"}, {"1", "2"}, {"7"}},
      {"purpose everywhere",
       std::nullopt,
       std::nullopt,
       "TxDefaultProfile",
       std::nullopt,
       {"10"},
       {"2", "3"},
       {}},
      {"stack everywhere", std::nullopt, std::nullopt, std::nullopt, 1, {}, {"2", "3"}, {"7"}},
      {"nothing matches",
       std::nullopt,
       1,
       "ChargePointMaxProfile",
       std::nullopt,
       {"10"},
       {"1", "2", "3"},
       {"7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dcf::testing::RedisPair::get().flush_all();
    const auto put = [&](std::int64_t conn, std::int64_t id, const char* purpose,
                         std::int64_t stack) {
      store._add_charging_profile(conn, make_profile({{"charging_profile_id", id},
                                                      {"charging_profile_purpose", purpose},
                                                      {"stack_level", stack}}));
    };
    put(0, 10, "ChargePointMaxProfile", 1);
    put(1, 1, "TxDefaultProfile", 1);
    put(1, 2, "TxProfile", 2);
    put(1, 3, "TxProfile", 3);
    put(2, 7, "TxDefaultProfile", 2);
    // Accepted when a profile went, Unknown when none matched.
    const bool removed = c.left0.size() + c.left1.size() + c.left2.size() < 5;
    EXPECT_EQ(
        store.clear_smart_charging_profiles(c.profile_id, c.connector_id, c.purpose, c.stack_level),
        removed ? ClearChargingProfileStatus::accepted : ClearChargingProfileStatus::unknown);
    EXPECT_EQ(stored_ids(0), c.left0);
    EXPECT_EQ(stored_ids(1), c.left1);
    EXPECT_EQ(stored_ids(2), c.left2);
  }
  EXPECT_EQ(store.clear_smart_charging_profiles(), ClearChargingProfileStatus::accepted);
  EXPECT_EQ(store.clear_smart_charging_profiles(), ClearChargingProfileStatus::unknown);
}

}  // namespace
}  // namespace dcf::ocpp16::testing
