#include "src/evse/power_derating/power_derating.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/config/change_recorder.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/evse/charging_store.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse {
namespace {

using dcf::testing::LogCapture;
using dcf::testing::wait_until;
using toolbox::Json;

const Json DEFAULT_CFG =
    Json::parse(R"({"min_power": 0, "max_power": 40000, "min_temp": 70, "max_temp": 85})");

// Writes through the configuration store of a forked process, so that the notice reaches this
// process's listeners as it would from the supervisor's system thread.
void write_from_another_process(const std::function<void(config::ConfigHandler&)>& write) {
  EXPECT_EQ(dcf::testing::run_in_child([&] {
              write(config::ConfigHandler::instance());
              return 0;
            }),
            0);
}

void write_temperature(const Json& celsius) {
  write_from_another_process(
      [&](config::ConfigHandler& ch) { ch.set_dynamic_pty("SYSTEM", "cpu_temp", celsius); });
}

void write_derating_cfg(const Json& cfg) {
  write_from_another_process(
      [&](config::ConfigHandler& ch) { ch.set_config("EVSE", "power_derating", cfg); });
}

size_t count(const LogCapture& log, int level, const std::string& message) {
  size_t n = 0;
  for (const auto& line : log.lines()) {
    n += line.level == level && line.message == message ? 1 : 0;
  }
  return n;
}

// This process's one instance, set to the default band at 60 °C by direct calls, so that each
// test starts from a known state; every change after that arrives as a notice.
class Derating : public testing::ChargingStoreTest {
 protected:
  void SetUp() override {
    testing::ChargingStoreTest::SetUp();
    derating()._set_power_derating_cfg(DEFAULT_CFG);
    derating()._set_cpu_temp(60.0);
    ASSERT_EQ(derating().max_power(), 40000);
  }

  // Whether a notice of `celsius` brings max_power to `watts`.
  bool reaches(const Json& celsius, double watts) {
    write_temperature(celsius);
    return wait_until([&] { return derating().max_power() == watts; });
  }

  static PowerDerating& derating() { return PowerDerating::instance(); }
};

TEST_F(Derating, FollowsTheTemperatureAlongTheBand) {
  LogCapture log("PowerDerating");
  // Each step changes the result, so that its arrival shows.
  const struct {
    double celsius;
    double watts;
  } steps[] = {{85.0, 0},     {60.0, 40000}, {84.9, 266},   {70.0, 40000},
               {80.5, 12000}, {90.0, 0},     {77.5, 20000}, {82.0, 8000}};
  for (const auto& step : steps) {
    EXPECT_TRUE(reaches(step.celsius, step.watts)) << step.celsius << " °C";
  }
  EXPECT_TRUE(log.contains(log::WARNING, "Derated max power: 20000W"));
  EXPECT_TRUE(log.contains(log::WARNING, "Derated max power: 266W"));
  EXPECT_TRUE(
      log.contains(log::WARNING, "Temperature exceeding maximum. Power reduced to minimum."));
  EXPECT_TRUE(log.contains(log::DEBUG, "Temperature is normal. Not applying derating."));
  EXPECT_TRUE(log.contains(log::DEBUG, "Setting cpu temperature to 77.5"));
}

TEST_F(Derating, EqualTemperatureBoundsSwitchBetweenFullAndMinimumPower) {
  const Json cfg =
      Json::parse(R"({"min_power": 1000, "max_power": 30000, "min_temp": 80, "max_temp": 80})");
  write_derating_cfg(cfg);  // at 60 °C: full configured power
  EXPECT_TRUE(wait_until([&] { return derating().max_power() == 30000; }));
  EXPECT_TRUE(reaches(80.1, 1000));
  EXPECT_TRUE(reaches(80.0, 30000));
}

TEST_F(Derating, AConfigurationChangeAppliesAtOnce) {
  derating()._set_cpu_temp(65.0);
  Json cfg = DEFAULT_CFG;
  cfg["max_power"] = 20000;
  write_derating_cfg(cfg);
  EXPECT_TRUE(wait_until([&] { return derating().max_power() == 20000; }));
}

// A temperature that is not a number is kept: the computation is skipped for it and for every
// configuration change until a number arrives.
TEST_F(Derating, ATemperatureOfNoneSkipsTheComputation) {
  ASSERT_TRUE(reaches(77.5, 20000));
  LogCapture log("PowerDerating");
  const std::string skipped = "CPU temperature must be numeric. Skipping calculation.";
  write_temperature(nullptr);
  ASSERT_TRUE(wait_until([&] { return count(log, log::WARNING, skipped) == 1; }));
  EXPECT_TRUE(log.contains(log::DEBUG, "Setting cpu temperature to None"));
  EXPECT_EQ(derating().max_power(), 20000);

  Json cfg = DEFAULT_CFG;
  cfg["max_power"] = 30000;
  write_derating_cfg(cfg);
  ASSERT_TRUE(wait_until([&] { return count(log, log::WARNING, skipped) == 2; }));
  EXPECT_EQ(derating().max_power(), 20000);

  EXPECT_TRUE(reaches(60.0, 30000));  // the next number applies the new configuration
}

class DeratingStart : public testing::ChargingStoreTest {};

// A process's first instance applies the band to the temperature stored at its start, and
// before any temperature was read it offers the configured minimum until the first number
// arrives, with its notice or (a notice published before the process listened) without. (The
// fixture has waited for this process's listeners, so that none is half-started when the child is
// forked.)
TEST_F(DeratingStart, ANewInstanceAppliesTheStoredTemperatureOrTheMinimum) {
  struct Case {
    Json stored;         // SYSTEM cpu_temp when the instance is made
    double at_start;     // W
    Json next;           // the next temperature
    double after_next;   // W
    bool notice = true;  // false: stored without a notice, as one published too early
  };
  const Case cases[] = {
      {80.0, 13333, 80.5, 12000},
      {nullptr, 0, 60.0, 40000},
      {"unreadable", 0, 77.5, 20000},
      {nullptr, 0, 80.5, 12000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    testing::charging_store().set_dynamic_pty("SYSTEM", "cpu_temp", c.stored);
    const int rc = dcf::testing::run_in_child([&] {
      toolbox::Singleton<PowerDerating>::reset_instances();  // not the instance of the parent
      PowerDerating& own = PowerDerating::instance();
      if (own.max_power() != c.at_start) {
        return 1;
      }
      config::ConfigHandler& ch = config::ConfigHandler::instance();
      if (!config::testing::wait_until_listening(ch, config::PtyType::DYNAMIC)) {
        return 3;
      }
      if (c.notice) {
        ch.set_dynamic_pty("SYSTEM", "cpu_temp", c.next);
      } else {
        redis_utils::RedisInterface(dcf::testing::RedisPair::get().volatile_socket())
            .set("dynamic_cfg:SYSTEM.cpu_temp", c.next.dump());
      }
      return wait_until([&] { return own.max_power() == c.after_next; }) ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
  }
}

}  // namespace
}  // namespace dcf::evse
