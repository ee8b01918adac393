// Charge limits and their ordering, limiting periods, and the store's schedule timing: period
// bounds, recurrences, validity and ranking, on the program clock.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ocpp16/ocpp16_profiles/charge_limits.hpp"
#include "platform/clock.hpp"
#include "profile_store_fixture.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/misc/datetime.hpp"
#include "toolbox/misc/safe_values.hpp"

namespace dcf::ocpp16::testing {
namespace {

using namespace std::chrono_literals;
using ocpp::v16::ChargingRateUnitType;
using Bounds = SmartChargingProfilesHandler::PeriodBounds;

// Every call here passes a text ending in Z, so the expected instants are written directly in UTC.
Instant at(const char* text) {
  return toolbox::safe_str_to_utc(text).instant();
}

// Watts are amps times 230 times the phase count: 16 A on 3 phases is 16 * 230 * 3 = 11040 W. The
// phase count therefore decides the result as much as the limit does.
TEST(ChargeLimitTest, ConvertsAt230VoltsPerPhaseAndOrdersByCurrent) {
  struct Case {
    ChargeLimit limit;
    double amps;
    double watts;
  };
  const auto A = ChargingRateUnitType::amps;
  const auto W = ChargingRateUnitType::watts;
  // Each row gives a limit and its value in both units. 7360 W on one phase is 7360 / 230 = 32 A,
  // while 22080 W without a phase count is divided by 690 and also gives 32 A.
  const std::vector<Case> cases = {
      {{16, A, 3}, 16, 11040},
      {{11040, W, 3}, 16, 11040},
      {{7360, W, 1}, 32, 7360},
      {{10, A, 1}, 10, 2300},
      {{22080, W, std::nullopt}, 32, 22080},
      {{16, A, std::nullopt}, 16, 11040},
      {{6900, W, 0}, 10, 6900},  // phases outside 1 to 3 count as 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit.repr());
    EXPECT_DOUBLE_EQ(c.limit.amp_limit(), c.amps);
    EXPECT_DOUBLE_EQ(c.limit.watt_limit(), c.watts);
  }
  EXPECT_EQ((ChargeLimit{16, A, 3}), (ChargeLimit{11040, W, 3}));
  // Equality and ordering must agree across units: both sides are 16 A, so neither may be less
  // than the other.
  EXPECT_FALSE((ChargeLimit{16, A, 3}) < (ChargeLimit{11040, W, 3}));
  // 7360 W on one phase is 32 A, below 40 A. Comparing the bare numbers 7360 and 40 would give the
  // opposite answer.
  EXPECT_LT((ChargeLimit{7360, W, 1}), (ChargeLimit{40, A, 1}));
  // The minimum charging rate takes no part in equality, so limits that differ just in it count as
  // equal.
  EXPECT_EQ((ChargeLimit{16, A, 3, 6.0}), (ChargeLimit{16, A, 3, 8.0}));
  // The candidates are 32 A and 16 A once converted, so the limit in watts is the smaller one
  // although its number is larger. It comes back as it was given, still in watts.
  const auto least =
      toolbox::safe_min<ChargeLimit>({ChargeLimit{32, A, 3}, ChargeLimit{11040, W, 3}});
  EXPECT_EQ(least->unit, W);
  EXPECT_EQ((ChargeLimit{16, A, 3}).repr(),
            "ChargeLimit(limit=16.0, unit=ChargingRateUnitType.amps, num_phases=3, "
            "min_charging_rate=None)");
}

TEST(LimitingPeriodTest, BothBoundsAreInclusive) {
  const ChargeLimit limit{10, ChargingRateUnitType::amps};
  // The first missing optional is the end, which leaves the period open: it still holds in 2031.
  const LimitingPeriod open{0,
                            limit,
                            ChargingProfilePurposeType::tx_profile,
                            at("2024-03-10T10:00:00Z"),
                            std::nullopt,
                            std::nullopt};
  EXPECT_FALSE(open.is_valid(at("2024-03-10T09:59:59Z")));
  EXPECT_TRUE(open.is_valid(at("2024-03-10T10:00:00Z")));
  EXPECT_TRUE(open.is_valid(at("2031-01-01T00:00:00Z")));
  LimitingPeriod closed = open;
  closed.end = at("2024-03-10T11:00:00Z");
  EXPECT_TRUE(closed.is_valid(at("2024-03-10T11:00:00Z")));
  EXPECT_FALSE(closed.is_valid(at("2024-03-10T11:00:01Z")));
  // The limit was built without a phase count and prints num_phases=3, so 3 is the default and not
  // just a fallback used in the conversion.
  EXPECT_EQ(closed.repr(),
            "LimitingPeriod(stack=0, limit=ChargeLimit(limit=10.0, unit=ChargingRateUnitType.amps, "
            "num_phases=3, min_charging_rate=None), type=ChargingProfilePurposeType.tx_profile, "
            "start=2024-03-10 10:00:00+00:00, end=2024-03-10 11:00:00+00:00, recurrency=None)");
}

// merge_patch follows JSON merge patch rules: a null in `more` removes the key from the patch
// instead of writing a null. A null recurrency_kind therefore never reaches make_profile. Nulls
// inside `schedule` stay, because it is placed in the patch beforehand.
ChargingProfile with_schedule(const Json& schedule, const Json& more = Json::object()) {
  Json patch = {{"charging_schedule", schedule}};
  patch.merge_patch(more);
  return make_profile(patch);
}

TEST_F(ProfileStoreTest, PeriodBoundsFollowTheNextPeriodAndTheDuration) {
  const Json two_periods = {
      {"start_schedule", "2024-03-10T12:00:00+02:00"},
      {"charging_schedule_period",
       {{{"start_period", 0}, {"limit", 6}}, {{"start_period", 3600}, {"limit", 8}}}}};
  const Instant s = at("2024-03-10T10:00:00Z");  // the written offset moves it to UTC
  struct Case {
    Json duration;
    Json recurrency;
    Bounds first, second;
  };
  // A period ends at the earliest of the next period's start, the schedule's end and the next
  // recurrence. With 1800 s the second period keeps its start at s + 3600 but ends at s + 1800, so
  // no instant lies within it. A duration of 0 sets no end, just like null. With 100000 s and
  // Daily, the day of 86400 s is shorter and wins.
  const std::vector<Case> cases = {
      {nullptr, nullptr, {s, s + 3600s}, {s + 3600s, std::nullopt}},
      {0, nullptr, {s, s + 3600s}, {s + 3600s, std::nullopt}},
      {1800, nullptr, {s, s + 1800s}, {s + 3600s, s + 1800s}},
      {7200, nullptr, {s, s + 3600s}, {s + 3600s, s + 7200s}},
      // A recurrence ends where the next begins, unless the schedule is shorter.
      {nullptr, "Daily", {s, s + 3600s}, {s + 3600s, s + 86400s}},
      {100000, "Daily", {s, s + 3600s}, {s + 3600s, s + 86400s}},
      {7200, "Weekly", {s, s + 3600s}, {s + 3600s, s + 7200s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration.dump() + " " + c.recurrency.dump());
    Json schedule = two_periods;
    schedule["duration"] = c.duration;
    const ChargingProfile profile = with_schedule(schedule, {{"recurrency_kind", c.recurrency}});
    // This refers into `profile`, which must outlive it.
    const auto& periods = profile.charging_schedule.record()->charging_schedule_period;
    // The last argument is the period that follows. A null pointer marks the last period, whose
    // end then comes from the duration or the recurrence alone.
    EXPECT_EQ(store.get_period_bounds(profile, 1, *periods[0].record(), periods[1].record()),
              c.first);
    EXPECT_EQ(store.get_period_bounds(profile, 1, *periods[1].record(), nullptr), c.second);
  }
}

TEST_F(ProfileStoreTest, ARelativeScheduleStartsWithItsConnectorsTransaction) {
  platform::ManualClock clock(1'710'064'800.0);  // 2024-03-10T10:00:00Z
  // Declared after the clock it installs, so it is destroyed first and the program clock never
  // refers to a dead object.
  platform::ScopedClock scoped(clock);
  const ChargingProfile relative = with_schedule({{"start_schedule", nullptr}, {"duration", 600}},
                                                 {{"charging_profile_kind", "Relative"}});
  const auto& period = *relative.charging_schedule.record()->charging_schedule_period[0].record();
  // With neither a written start nor a transaction there is no start, hence no bounds, and the
  // schedule is not valid at any instant that could be asked.
  EXPECT_EQ(store.get_schedule_start(relative, 1), std::nullopt);
  EXPECT_EQ(store.get_period_bounds(relative, 1, period, nullptr), std::nullopt);
  EXPECT_FALSE(store._is_schedule_valid(relative, 1, at("2024-03-10T10:00:00Z")));
  // From here connector 1 has a transaction, and the schedule starts at the manual clock's time,
  // 10:00:00.
  cache_transaction(1, 4);
  const Instant start = at("2024-03-10T10:00:00Z");
  EXPECT_EQ(store.get_schedule_start(relative, 1), start);
  // The end is inclusive: with a duration of 600 s the schedule still holds at 600 s and no longer
  // at 601 s.
  EXPECT_TRUE(store._is_schedule_valid(relative, 1, start + 600s));
  EXPECT_FALSE(store._is_schedule_valid(relative, 1, start + 601s));
  // The transaction on connector 1 gives no start to the same profile on connector 2.
  EXPECT_EQ(store.get_schedule_start(relative, 2), std::nullopt);
}

TEST(ScheduleTimingTest, RecurrencesCountFromTheScheduleStartAndSkipThePast) {
  const Instant s = at("2024-03-01T00:00:00Z");
  struct Case {
    const char* name;
    Json patch;
    Instant now;
    std::int64_t window;
    std::vector<std::chrono::seconds> deltas;
  };
  const std::chrono::seconds day = 86400s;
  // Deltas are offsets from s of the recurrences that matter from `now` on. At 23:30 on the third
  // day a window of 3600 s reaches 00:30 on the fourth, so both 2 and 3 days are returned. With
  // valid_to set, the weekly case goes beyond its window of an hour up to that time, and the
  // recurrence starting exactly at 14 days is left out. A year on, the 365 earlier days are
  // skipped.
  const std::vector<Case> cases = {
      {"no recurrence", {{"valid_to", "2024-03-30T00:00:00Z"}}, s + 10 * day, 3600, {0s}},
      {"daily at its start", {{"recurrency_kind", "Daily"}}, s, 3600, {0s}},
      {"daily on its third day", {{"recurrency_kind", "Daily"}}, s + 2 * day + 5s, 3600, {2 * day}},
      {"daily, window reaching the next day",
       {{"recurrency_kind", "Daily"}},
       s + 2 * day + 23h + 30min,
       3600,
       {2 * day, 3 * day}},
      {"weekly up to valid_to exactly two weeks on",
       {{"recurrency_kind", "Weekly"}, {"valid_to", "2024-03-15T00:00:00Z"}},
       s,
       3600,
       {0s, 7 * day}},
      {"daily a year on",
       {{"recurrency_kind", "Daily"}, {"valid_from", "2024-03-01T00:00:00Z"}},
       s + 365 * day + 1h,
       3600,
       {365 * day}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChargingProfile profile = make_profile(c.patch);
    EXPECT_EQ(
        SmartChargingProfilesHandler::get_profile_recurring_deltas(profile, s, c.window, c.now),
        c.deltas);
  }
}

TEST(ScheduleTimingTest, ValidityBoundsAreInclusive) {
  // valid_to is written with an offset: 12:00+01:00 is 11:00 UTC, the last valid instant checked
  // below.
  const ChargingProfile both = make_profile(
      {{"valid_from", "2024-03-10T10:00:00Z"}, {"valid_to", "2024-03-10T12:00:00+01:00"}});
  EXPECT_TRUE(SmartChargingProfilesHandler::_is_time_valid(both, at("2024-03-10T10:00:00Z")));
  EXPECT_TRUE(SmartChargingProfilesHandler::_is_time_valid(both, at("2024-03-10T11:00:00Z")));
  // One microsecond outside either bound is enough to fail, so the comparison must not round to
  // seconds.
  EXPECT_FALSE(
      SmartChargingProfilesHandler::_is_time_valid(both, at("2024-03-10T10:00:00Z") - 1us));
  EXPECT_FALSE(
      SmartChargingProfilesHandler::_is_time_valid(both, at("2024-03-10T11:00:00Z") + 1us));
  for (const Json& patch : {Json::object(), Json{{"valid_from", ""}, {"valid_to", ""}}}) {
    EXPECT_TRUE(SmartChargingProfilesHandler::_is_time_valid(make_profile(patch),
                                                             at("1999-01-01T00:00:00Z")));
  }
  // A text that is no time raises an error instead of being taken as a missing bound.
  EXPECT_THROW(SmartChargingProfilesHandler::_is_time_valid(make_profile({{"valid_to", "soon"}}),
                                                            at("2024-03-10T10:00:00Z")),
               dcf::ValueError);
}

TEST_F(ProfileStoreTest, RankingKeepsWhatIsInForceByStackLevelAndPurpose) {
  const Instant now = at("2024-03-10T10:00:00Z");
  const auto put = [&](std::int64_t conn, std::int64_t id, std::int64_t stack, const char* purpose,
                       const Json& more = Json::object()) {
    Json patch = {
        {"charging_profile_id", id}, {"stack_level", stack}, {"charging_profile_purpose", purpose}};
    // Assigning replaces the whole value under each key, and a null would be kept, unlike with the
    // merge patch in with_schedule.
    for (const auto& [key, value] : more.items()) {
      patch[key] = value;
    }
    // Storing directly skips the checks made on a SetChargingProfile request, so connector 1 can
    // hold the ChargePointMaxProfile entries below.
    store._add_charging_profile(conn, make_profile(patch));
  };
  EXPECT_TRUE(store.get_ranked_profiles(1, now).empty());
  put(1, 1, 1, "TxDefaultProfile");
  put(1, 2, 3, "TxDefaultProfile");
  put(1, 3, 2, "TxDefaultProfile");
  put(1, 4, 5, "ChargePointMaxProfile");
  // Expired one second before `now`, so it must not join profile 4 in the ranking.
  put(1, 5, 2, "ChargePointMaxProfile", {{"valid_to", "2024-03-10T09:59:59Z"}});
  // valid_from equals `now`, and the bound is inclusive, so this profile counts and its level 9
  // puts it first.
  put(1, 6, 9, "TxDefaultProfile", {{"valid_from", "2024-03-10T10:00:00Z"}});
  // 09:00:00 plus 3599 s ends at 09:59:59, one second before `now`. The profile is dropped because
  // its schedule is over, despite level 8.
  put(1, 7, 8, "TxDefaultProfile",
      {{"charging_schedule", {{"start_schedule", "2024-03-10T09:00:00Z"}, {"duration", 3599}}}});
  // The schedule has no start, so it is not in force and no TxProfile group appears in the result.
  put(1, 8, 8, "TxProfile", {{"charging_schedule", {{"start_schedule", nullptr}}}});
  // Stored on connector 0, this one must not show up in the ranking of connector 1.
  put(0, 9, 7, "TxDefaultProfile");

  const auto ranked = store.get_ranked_profiles(1, now);
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> shape;
  for (const auto& [purpose, profiles] : ranked) {
    std::vector<std::int64_t> ids;
    for (const ChargingProfile& profile : profiles) {
      ids.push_back(profile.charging_profile_id);
    }
    shape.emplace_back(std::string(wire_text(purpose)), ids);
  }
  // Within a purpose the highest stack level comes first: levels 9, 3, 2 and 1 are profiles 6, 2,
  // 3 and 1. Profiles 5, 7 and 8 are missing because they are not in force.
  const std::vector<std::pair<std::string, std::vector<std::int64_t>>> expected = {
      {"TxDefaultProfile", {6, 2, 3, 1}}, {"ChargePointMaxProfile", {4}}};
  EXPECT_EQ(shape, expected);
  // All eight are still stored, including the three that the ranking left out.
  EXPECT_EQ(store.get_profiles(1).size(), 8U);  // ranking writes nothing

  const auto station = store.get_ranked_profiles(0, now);
  // An assertion that stops the test, since the next line indexes the first group.
  ASSERT_EQ(station.size(), 1U);
  EXPECT_EQ(station[0].second.at(0).charging_profile_id, 9);
}

TEST(ScheduleTimingTest, EqualStackLevelsKeepTheirOrder) {
  std::vector<ChargingProfile> profiles;
  for (std::int64_t id : {1, 2, 3}) {
    // Profile 2 has another purpose and sits between 1 and 3, so the split has to gather 1 and 3
    // across it without swapping them. No stack level is given, which leaves all three equal.
    profiles.push_back(
        make_profile({{"charging_profile_id", id},
                      {"charging_profile_purpose", id == 2 ? "TxProfile" : "TxDefaultProfile"}}));
  }
  const auto split = SmartChargingProfilesHandler::_split_profiles_by_purpose(profiles);
  ASSERT_EQ(split.size(), 2U);
  EXPECT_EQ(split[0].first, ChargingProfilePurposeType::tx_default_profile);
  EXPECT_EQ(split[0].second.at(0).charging_profile_id, 1);
  EXPECT_EQ(split[0].second.at(1).charging_profile_id, 3);
  EXPECT_EQ(split[1].second.at(0).charging_profile_id, 2);
}

}  // namespace
}  // namespace dcf::ocpp16::testing
