#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "redis_utils/errors.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/meter/get_meter.hpp"
#include "tests/src/evse/charge/charge_fixture.hpp"
#include "toolbox/json.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::evse {
namespace {

using testing::utc_seconds;
using toolbox::Json;
using namespace std::chrono_literals;

constexpr auto MARCH_1 = std::chrono::year{2026} / 3 / 1;
constexpr auto MARCH_2 = std::chrono::year{2026} / 3 / 2;

// Energy of `seconds` at steady `watts`, in Wh, computed as the record computes an interval.
double steady(double volts, double amperes, double seconds) {
  return volts * amperes * (seconds / 3600);
}

class Energy : public testing::ChargeTest {
 protected:
  // The hour entries as numbers.
  std::vector<double> hours() const {
    std::vector<double> out;
    const std::string text = charge->get_energy_by_hour_str();
    if (!text.empty()) {
      size_t from = 0;
      for (size_t bar = text.find('|');; bar = text.find('|', from)) {
        out.push_back(toolbox::parse_float(text.substr(from, bar - from)));
        if (bar == std::string::npos) {
          break;
        }
        from = bar + 1;
      }
    }
    return out;
  }

  // The live "energy" is the total's own text, and the hour list sums to it.
  void expect_consistent() {
    EXPECT_EQ(live()["energy"], toolbox::format_float(charge->get_energy()));
    const auto entries = hours();
    EXPECT_NEAR(std::accumulate(entries.begin(), entries.end(), 0.0), charge->get_energy(), 1e-9);
  }

  void at(std::chrono::year_month_day day, std::chrono::hours h, std::chrono::minutes m = {},
          std::chrono::seconds s = {}) {
    clock.set_time(utc_seconds(day, h, m, s));
  }
};

// The output a sample reports holds until the next sample: an interval counts the power of the
// sample that opened it, as the car counts the present values it is sent.
TEST_F(Energy, AnIntervalCountsThePowerOfTheSampleThatOpensIt) {
  charge->start();
  clock.advance(1.0);
  charge->register_measures(400.0, 100.0);  // the second held at 0 V, 0 A (after a reset)
  EXPECT_EQ(charge->get_energy(), 0.0);
  clock.advance(0.2);
  charge->register_measures(400.0, 100.0);
  EXPECT_NEAR(charge->get_energy(), steady(400, 100, 0.2), 1e-12);
  // A stop takes voltage and current to 0 together: the interval up to the sample that shows it
  // counts in full (the mean voltage times the mean current would keep only a quarter of it).
  clock.advance(0.2);
  charge->register_measures(0.0, 0.0);
  EXPECT_NEAR(charge->get_energy(), steady(400, 100, 0.4), 1e-12);
  EXPECT_NEAR(charge->meter().pending_energy(), steady(400, 100, 0.4), 1e-12);
  EXPECT_EQ(charge->evse_present_voltage(), 0.0);
  EXPECT_EQ(charge->evse_present_current(), 0.0);
  clock.advance(10.0);
  charge->register_measures(0.0, 0.0);
  EXPECT_NEAR(charge->get_energy(), steady(400, 100, 0.4), 1e-12);
  expect_consistent();
}

TEST_F(Energy, SamplesBeforeTheStartFeedOnlyTheMeter) {
  charge->register_measures(400.0, 100.0);  // the first sample after a reset counts nothing
  EXPECT_EQ(charge->meter().pending_energy(), 0.0);
  EXPECT_EQ(charge->meter().amperage(), 100.0);
  clock.advance(0.2);
  charge->register_measures(400.0, 100.0);
  EXPECT_NEAR(charge->meter().pending_energy(), 2.2222222222222223, 1e-9);
  EXPECT_EQ(charge->get_energy(), 0.0);
  EXPECT_EQ(charge->get_energy_by_hour_str(), "");
  EXPECT_FALSE(live().contains("energy"));

  // The start is the reference of the first counted interval, with the earlier sample's values.
  clock.advance(5.0);
  charge->start();
  clock.advance(0.2);
  charge->register_measures(400.0, 100.0);
  EXPECT_NEAR(charge->get_energy(), 2.2222222222222223, 1e-9);
  expect_consistent();
}

TEST_F(Energy, HourEntriesFollowTheWallClock) {
  at(MARCH_1, 10h, 59min, 59s);
  charge->register_measures(400.0, 100.0);
  charge->start();
  clock.advance(0.5);
  charge->register_measures(400.0, 100.0);  // 10:59:59.5
  clock.advance(1.0);
  charge->register_measures(400.0, 100.0);  // 11:00:00.5: the interval across 11:00 goes to 11
  clock.advance(30.0);
  charge->register_measures(400.0, 100.0);  // 11:00:30.5
  const auto entries = hours();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NEAR(entries[0], steady(400, 100, 0.5), 1e-9);
  EXPECT_NEAR(entries[1], steady(400, 100, 31.0), 1e-9);
  expect_consistent();
}

TEST_F(Energy, HoursCountOnAcrossMidnight) {
  at(MARCH_1, 23h, 30min);
  charge->register_measures(400.0, 100.0);
  charge->start();
  for (const auto& [day, h, m, passed] :
       {std::tuple{MARCH_1, 23h, 45min, 900.0}, std::tuple{MARCH_2, 0h, 30min, 2700.0},
        std::tuple{MARCH_2, 1h, 15min, 2700.0}}) {
    clock.advance(passed);
    at(day, h, m);
    charge->register_measures(400.0, 100.0);
  }
  EXPECT_EQ(hours(), (std::vector<double>{steady(400, 100, 900.0), steady(400, 100, 2700.0),
                                          steady(400, 100, 2700.0)}));
  expect_consistent();
}

// A wall clock set forward by years during a charge: the hour list grows only by the hours that
// really passed (the monotonic clock), and the energy goes on counting.
TEST_F(Energy, AClockSetForwardByYearsAddsNoHours) {
  at(MARCH_1, 10h, 59min, 30s);
  charge->register_measures(400.0, 100.0);
  charge->start();
  for (int i = 0; i < 100; ++i) {  // 20 s
    clock.advance(0.2);
    if (i == 50) {
      clock.set_time(utc_seconds(std::chrono::year{2052} / 3 / 1, 10h));
    }
    charge->register_measures(400.0, 100.0);
  }
  const auto entries = hours();
  ASSERT_EQ(entries.size(), 1u) << charge->get_energy_by_hour_str();
  EXPECT_NEAR(charge->get_energy(), steady(400, 100, 20.0), 1e-9);
  // Past the start's hour on the monotonic clock the amounts go to the next hour.
  clock.advance(30.0);
  charge->register_measures(400.0, 100.0);
  EXPECT_EQ(hours().size(), 2u) << charge->get_energy_by_hour_str();
  expect_consistent();
}

TEST_F(Energy, TheHourTextIsTheShortestFloatOfEachEntry) {
  // Steady 1 V; the wall clock is set apart from the monotonic one to choose the hour.
  charge->register_measures(1.0, 1500.0);
  charge->start();
  clock.advance(3600.0);
  at(MARCH_1, 10h, 30min);
  charge->register_measures(1.0, 1500.0);  // 1500 Wh in entry 0
  charge->register_measures(1.0, 250.25);  // no time passed: nothing
  clock.advance(3600.0);
  at(MARCH_1, 11h, 30min);
  charge->register_measures(1.0, 250.25);  // 250.25 Wh in entry 1
  EXPECT_EQ(charge->get_energy_by_hour_str(), "1500.0|250.25");
  EXPECT_EQ(charge->get_energy_by_hour_str(true), "1.5|0.25025");
  EXPECT_EQ(charge->get_energy(), 1750.25);
  EXPECT_EQ(charge->get_energy(true), 1.75025);
  EXPECT_EQ(live()["energy"], "1750.25");
}

TEST_F(Energy, NegativeCurrentAndSamplesAfterTheStopCount) {
  charge->register_measures(400.0, 100.0);
  charge->start();
  clock.advance(36.0);
  charge->register_measures(400.0, -100.0);  // the 36 s held at +100 A
  const double charged = charge->get_energy();
  EXPECT_NEAR(charged, steady(400, 100, 36.0), 1e-9);
  clock.advance(18.0);
  charge->register_measures(400.0, 100.0);  // 18 s held at -100 A lower the total
  EXPECT_NEAR(charge->get_energy(), charged - steady(400, 100, 18.0), 1e-9);
  charge->stop();
  clock.advance(18.0);
  charge->register_measures(400.0, 100.0);  // after the stop, still counted
  EXPECT_NEAR(charge->get_energy(), charged, 1e-9);
  expect_consistent();
}

// A wall clock set back before the start's hour: the amount still reaches the total, the live
// "energy" and the latest hour entry, so the list keeps summing to the total.
TEST_F(Energy, AClockSetBackKeepsEveryAmount) {
  at(MARCH_1, 10h, 30min);
  charge->register_measures(400.0, 100.0);
  charge->start();
  at(MARCH_1, 9h, 50min);
  clock.advance(36.0);
  charge->register_measures(400.0, 100.0);  // no entry yet: entry 0 takes it
  EXPECT_EQ(hours().size(), 1u);
  EXPECT_NEAR(charge->get_energy(), steady(400, 100, 36.0), 1e-9);
  expect_consistent();

  clock.advance(2400.0);
  at(MARCH_1, 11h, 10min);
  charge->register_measures(400.0, 100.0);
  at(MARCH_1, 8h);
  clock.advance(36.0);
  charge->register_measures(400.0, 100.0);  // goes to the latest entry, 1
  const auto entries = hours();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NEAR(entries[0], steady(400, 100, 36.0), 1e-9);
  EXPECT_NEAR(entries[1], steady(400, 100, 2436.0), 1e-9);
  EXPECT_NEAR(charge->get_energy(), steady(400, 100, 2472.0), 1e-9);
  expect_consistent();
}

TEST_F(Energy, ResetReturnsToNoSampleYet) {
  charge->register_measures(400.0, 100.0);
  charge->start();
  clock.advance(36.0);
  charge->register_measures(400.0, 100.0);
  charge->reset();
  EXPECT_EQ(charge->get_energy(), 0.0);
  EXPECT_EQ(charge->get_energy_by_hour_str(), "");
  EXPECT_EQ(charge->evse_present_voltage(), 0.0);
  clock.advance(36.0);
  charge->register_measures(400.0, 100.0);  // the first after the reset: only the reference
  EXPECT_EQ(charge->meter().pending_energy(), 0.0);  // the reset flushed the meter too
}

// A store that refuses the writes costs the count nothing: every sample is counted in memory and
// the next write that goes through carries the whole total. Between samples the counts are
// written up to now at the last sample's power, and once the charge has ended as they stand.
TEST_F(Energy, AStallOfTheStoreCostsTheCountNothing) {
  charge->start();
  charge->register_measures(400.0, 100.0);
  testing::volatile_server().set(charge->_redis_current_key(), "not a hash");  // HSETs fail
  for (int sample = 0; sample < 3; ++sample) {
    clock.advance(0.2);
    EXPECT_THROW(charge->register_measures(400.0, 100.0), redis_utils::ResponseError);
  }
  EXPECT_NEAR(charge->get_energy(), steady(400, 100, 0.6), 1e-12);
  testing::volatile_server().delete_(charge->_redis_current_key());
  charge->write_counts();
  EXPECT_EQ(live()["energy"], toolbox::format_float(charge->get_energy()));
  // The meter's figure that is sent stays where the last keep put it on the storage device (the
  // charge's first sample): nothing ahead of that is sent before the next keep.
  EXPECT_EQ(get_meter(0)->energy(), 0.0);

  clock.advance(0.1);
  charge->write_counts();
  EXPECT_NEAR(std::stod(live()["energy"].get<std::string>()), steady(400, 100, 0.7), 1e-9);
  EXPECT_EQ(get_meter(0)->energy(), 0.0);
  clock.advance(Charge::COUNT_WRITE_STEP_WH / 2 * 3600 / (400 * 100));
  charge->write_counts();  // grown by less than the step: nothing written
  EXPECT_NEAR(std::stod(live()["energy"].get<std::string>()), steady(400, 100, 0.7), 1e-9);

  charge->stop();
  expect_consistent();
  EXPECT_NEAR(get_meter(0)->energy(), charge->get_energy(), 1e-9);
}

}  // namespace
}  // namespace dcf::evse
