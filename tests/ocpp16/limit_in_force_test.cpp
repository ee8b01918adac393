// The limits in force of the SmartCharging profile of the real charge point, from profiles stored
// on the Redis pair, on the program clock.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config_store_fixture.hpp"
#include "ocpp16/charge_point.hpp"
#include "platform/clock.hpp"
#include "profile_store_fixture.hpp"
#include "tests/fixtures/log_capture.hpp"

namespace dcf::ocpp16::testing {
namespace {

using ocpp::v16::UnitOfMeasure;
using Limits = std::vector<std::optional<double>>;

constexpr double NOW = 1'710'064'800.0;  // 2024-03-10T10:00:00Z

class LimitInForce : public ConfigStoreTest {
 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    cp = std::make_unique<ChargePoint>(loop.get_executor(),
                                       dcf::testing::RedisPair::get().persistent_socket(), ca, _ma,
                                       ChargerData{"DC-60", "SN-1", "Faxon", "2.4.1", 2});
  }
  void TearDown() override { cp.reset(); }

  void put(std::int64_t conn, const Json& patch) {
    cp->smart_charging->profiles()._add_charging_profile(conn, make_profile(patch));
  }
  void clear() {
    for (std::int64_t conn = 0; conn <= 2; ++conn) {
      _ri.delete_(Json(SmartChargingProfilesHandler::_profile_key(conn)));
    }
  }
  Limits limits(UnitOfMeasure unit = UnitOfMeasure::a) {
    return cp->smart_charging->get_smart_charging_limits(unit).value();
  }

  platform::ManualClock clock{NOW};
  platform::ScopedClock scoped{clock};
  boost::asio::io_context loop;
  dcf::testing::RecordingChargerAdapter ca{2};
  std::unique_ptr<ChargePoint> cp;
};

// A profile patch: id, purpose, stack level, one period of `limit` in `unit` on `phases`.
Json limit_profile(std::int64_t id, const char* purpose, std::int64_t stack, double limit,
                   const char* unit = "A", std::optional<std::int64_t> phases = std::nullopt) {
  Json period = {{"start_period", 0}, {"limit", limit}};
  if (phases) {
    period["number_phases"] = *phases;
  }
  return {{"charging_profile_id", id},
          {"charging_profile_purpose", purpose},
          {"stack_level", stack},
          {"charging_schedule",
           {{"charging_rate_unit", unit}, {"charging_schedule_period", Json::array({period})}}}};
}

TEST_F(LimitInForce, TheStoredProfilesGiveOneLimitPerConnectorId) {
  cp->tc->add_transaction(1, 5, "TAG", false);
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, Json>> profiles;
    UnitOfMeasure unit;
    Limits expected;
  };
  const auto two_periods = [](const char* start) {
    Json profile = limit_profile(1, "TxDefaultProfile", 0, 10);
    profile["charging_schedule"]["start_schedule"] = start;
    profile["charging_schedule"]["charging_schedule_period"].push_back(
        {{"start_period", 3600}, {"limit", 20}});
    return profile;
  };
  Json tomorrow = limit_profile(1, "TxDefaultProfile", 0, 10);
  tomorrow["valid_from"] = "2024-03-11T00:00:00Z";
  Json unreadable = limit_profile(2, "TxDefaultProfile", 5, 6);
  unreadable["valid_from"] = "next week";
  Json relative_default = limit_profile(2, "TxDefaultProfile", 5, 6);
  relative_default["charging_profile_kind"] = "Relative";
  relative_default["charging_schedule"]["start_schedule"] = nullptr;
  const std::vector<Case> cases = {
      {"nothing stored", {}, UnitOfMeasure::w, {std::nullopt, std::nullopt, std::nullopt}},
      {"station maximum in W",
       {{0, limit_profile(1, "ChargePointMaxProfile", 0, 32, "A", 3)}},
       UnitOfMeasure::w,
       {22080, std::nullopt, std::nullopt}},
      {"station maximum in A",
       {{0, limit_profile(1, "ChargePointMaxProfile", 0, 32, "A", 3)}},
       UnitOfMeasure::a,
       {32, std::nullopt, std::nullopt}},
      {"a TxProfile replaces the default, also above it",
       {{1, limit_profile(1, "TxDefaultProfile", 0, 16)},
        {1, limit_profile(2, "TxProfile", 0, 20)}},
       UnitOfMeasure::a,
       {std::nullopt, 20, std::nullopt}},
      {"the station maximum of the same map caps it",
       {{1, limit_profile(1, "TxDefaultProfile", 0, 16)},
        {1, limit_profile(2, "TxProfile", 0, 20)},
        {1, limit_profile(3, "ChargePointMaxProfile", 0, 10)}},
       UnitOfMeasure::a,
       {std::nullopt, 10, std::nullopt}},
      {"equal currents: the station maximum's limit",
       {{1, limit_profile(1, "ChargePointMaxProfile", 0, 16, "A", 3)},
        {1, limit_profile(2, "TxDefaultProfile", 0, 3680, "W", 1)}},
       UnitOfMeasure::w,
       {std::nullopt, 11040, std::nullopt}},
      {"watts in amperes, cut toward zero",
       {{2, limit_profile(1, "TxDefaultProfile", 0, 7400, "W", 3)}},
       UnitOfMeasure::a,
       {std::nullopt, std::nullopt, 10}},
      {"kW gives amperes",
       {{2, limit_profile(1, "TxDefaultProfile", 0, 7400, "W", 3)}},
       UnitOfMeasure::kw,
       {std::nullopt, std::nullopt, 10}},
      {"the higher stack wins, also above",
       {{2, limit_profile(1, "TxDefaultProfile", 1, 10)},
        {2, limit_profile(2, "TxDefaultProfile", 2, 30)}},
       UnitOfMeasure::a,
       {std::nullopt, std::nullopt, 30}},
      {"at a period's end the next one holds",
       {{1, two_periods("2024-03-10T09:00:00Z")}},
       UnitOfMeasure::a,
       {std::nullopt, 20, std::nullopt}},
      {"a second before it the first",
       {{1, two_periods("2024-03-10T09:00:01Z")}},
       UnitOfMeasure::a,
       {std::nullopt, 10, std::nullopt}},
      {"valid from tomorrow: nothing today",
       {{1, tomorrow}},
       UnitOfMeasure::a,
       {std::nullopt, std::nullopt, std::nullopt}},
      {"an unreadable profile is left out, the others count",
       {{2, unreadable}, {2, limit_profile(1, "TxDefaultProfile", 1, 16)}},
       UnitOfMeasure::a,
       {std::nullopt, std::nullopt, 16}},
      {"a Relative profile without transaction gives nothing, the others count",
       {{2, relative_default}, {2, limit_profile(1, "TxDefaultProfile", 1, 16)}},
       UnitOfMeasure::a,
       {std::nullopt, std::nullopt, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    for (const auto& [conn, patch] : c.profiles) {
      put(conn, patch);
    }
    EXPECT_EQ(limits(c.unit), c.expected);
  }
}

TEST_F(LimitInForce, AProfileThatCannotBeComputedIsNamed) {
  dcf::testing::LogCapture errors("OCPP_SmartCharging", log::ERROR);
  Json unreadable = limit_profile(4, "TxDefaultProfile", 5, 6);
  unreadable["valid_to"] = "2099-01-01T00:00:00Z";
  unreadable["valid_from"] = "next week";
  put(2, unreadable);
  EXPECT_EQ(limits(), (Limits{std::nullopt, std::nullopt, std::nullopt}));
  const std::vector<std::string> lines = errors.messages();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].rfind("_get_limiting_periods| left out profile 4 of connector 2: ", 0), 0U)
      << lines[0];
}

TEST_F(LimitInForce, ARelativeTxProfileCountsFromItsTransactionsStart) {
  clock.set_time(NOW - 600);
  cp->tc->add_transaction(1, 9, "TAG", false);  // started 09:50:00
  clock.set_time(NOW);
  Json relative = limit_profile(1, "TxProfile", 0, 10);
  relative["charging_profile_kind"] = "Relative";
  relative["transaction_id"] = 9;
  relative["charging_schedule"]["start_schedule"] = nullptr;
  relative["charging_schedule"]["charging_schedule_period"].push_back(
      {{"start_period", 900}, {"limit", 6}});
  put(1, relative);
  EXPECT_EQ(limits(), (Limits{std::nullopt, 10, std::nullopt}));
  clock.advance(300.0);  // 10:05:00, 900 s after the start
  EXPECT_EQ(limits(), (Limits{std::nullopt, 6, std::nullopt}));
}

TEST_F(LimitInForce, ADailyProfileWithoutValidFromRecursAndSwitchesAtItsInstants) {
  Json daily = limit_profile(1, "TxDefaultProfile", 0, 10);
  daily["charging_profile_kind"] = "Recurring";
  daily["recurrency_kind"] = "Daily";
  daily["charging_schedule"]["start_schedule"] = "2024-03-08T00:00:00Z";
  daily["charging_schedule"]["charging_schedule_period"].push_back(
      {{"start_period", 36000}, {"limit", 20}});
  daily["charging_schedule"]["charging_schedule_period"].push_back(
      {{"start_period", 79200}, {"limit", 6}});
  put(1, daily);
  struct Step {
    double at;
    double amps;
  };
  const double third_day = 1'710'028'800.0;  // 2024-03-10T00:00:00Z
  for (const Step& step : std::vector<Step>{{third_day + 36000 - 1, 10},
                                            {third_day + 36000, 20},
                                            {third_day + 79200 - 1, 20},
                                            {third_day + 79200, 6},
                                            {third_day + 86400 - 1, 6},
                                            {third_day + 86400, 10},
                                            {third_day + 86400 + 36000, 20}}) {
    SCOPED_TRACE(step.at);
    clock.set_time(step.at);
    EXPECT_EQ(limits(), (Limits{std::nullopt, step.amps, std::nullopt}));
  }
}

}  // namespace
}  // namespace dcf::ocpp16::testing
