#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "sim/comm_module/car/session_log.hpp"
#include "toolbox/json.hpp"

namespace dcf::sim::car {
namespace {

using namespace std::chrono_literals;

TEST(SessionLogTest, ReadsTheStationsUpdateAsItIsWritten) {
  // Isolation 1, 400 V, 125 A, limits 1000 V, 133 A, 40000 W (4000 x 10), status 0.
  const std::vector<std::uint8_t> update = {0x01, 0x01, 0x90, 0x00, 0x00, 0x7D, 0x00,
                                            0x01, 0x03, 0xE8, 0x00, 0x01, 0x00, 0x85,
                                            0x00, 0x01, 0x0F, 0xA0, 0x01, 0x00};
  const auto read = decode_update(update);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->isolation_level, 1);
  EXPECT_EQ(read->present_voltage, 400);
  EXPECT_EQ(read->present_current, 125);
  EXPECT_EQ(read->max_voltage, 1000);
  EXPECT_EQ(read->max_current, 133);
  EXPECT_EQ(read->max_power, 40000);
  EXPECT_EQ(read->status, 0);
  // Numbers are signed, as the car's protocol carries them: the station's 40000 is not 40000.
  std::vector<std::uint8_t> high = update;
  high[1] = 0x9C;
  high[2] = 0x40;
  EXPECT_EQ(decode_update(high)->present_voltage, -25536);
  // An absent maximum is no maximum; a payload of another length no update.
  const std::vector<std::uint8_t> without_power = {0x01, 0x01, 0x90, 0x00, 0x00, 0x7D,
                                                   0x00, 0x01, 0x03, 0xE8, 0x00, 0x01,
                                                   0x00, 0x85, 0x00, 0x00, 0x00};
  ASSERT_TRUE(decode_update(without_power));
  EXPECT_FALSE(decode_update(without_power)->max_power);
  EXPECT_FALSE(decode_update(std::vector<std::uint8_t>(update.begin(), update.end() - 1)));
}

TEST(SessionLogTest, EnergyIsTheTrapezoidOfThePresentPowerOverTheUpdateStamps) {
  SessionLog log({1, 2, 3, 4, 5, 6, 7, 8}, {0xAA}, 50, 1000);
  const SessionLog::Clock::time_point t0{};
  const struct {
    std::chrono::milliseconds at;
    double volts, amps;
    int status;
  } updates[] = {{0ms, 0, 0, 1}, {500ms, 400, 0, 0}, {1500ms, 400, 90, 0}, {3500ms, 400, 90, 2}};
  for (const auto& u : updates) {
    log.take(StationUpdate{1, u.volts, u.amps, 500.0, 100 + u.amps, 40000.0, u.status}, t0 + u.at);
  }
  // 0 + 0 + (0 + 36000) / 2 W for 1 s + 36000 W for 2 s = 18000 + 72000 J = 25 Wh.
  EXPECT_DOUBLE_EQ(log.energy_wh(), 25.0);
  EXPECT_DOUBLE_EQ(log.soc(), 52.5);
  log.broke({{"limit", "pre_charge"}, {"seconds", 7}});
  log.above_demand(1.5, -2);
  log.end("target_soc");
  log.end("later");  // the first way it ended stays
  const toolbox::Json line = toolbox::parse_json(log.json_line());
  EXPECT_EQ(line["session_id"], "0102030405060708");
  EXPECT_EQ(line["evcc_id"], "aa");
  EXPECT_EQ(line["first_soc"], 50.0);
  EXPECT_EQ(line["last_soc"], 52.5);
  EXPECT_EQ(line["updates"], 4);
  EXPECT_EQ(line["largest_gap_ms"], 2000.0);
  EXPECT_EQ(line["gap_p99_ms"], 2000.0);
  EXPECT_EQ(line["statuses"], toolbox::Json::array({1, 0, 2}));
  EXPECT_EQ(line["limits"]["max_current"], toolbox::Json::array({100.0, 190.0}));
  EXPECT_EQ(line["broken_limits"],
            toolbox::Json::array({{{"limit", "pre_charge"}, {"seconds", 7}}}));
  EXPECT_EQ(line["largest_above_demand"], toolbox::Json({{"current", 1.5}, {"voltage", 0.0}}));
  EXPECT_FALSE(line.contains("loosened"));
  EXPECT_EQ(line["ended"], "target_soc");
}

}  // namespace
}  // namespace dcf::sim::car
