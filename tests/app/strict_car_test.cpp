// The whole program in the development environment (the real power-stage link to the simulated
// board) with cars that test the station's limits: one that falls silent, one unplugged during
// pre-charge, one that takes nearly all of its cable-check allowance.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/app/car_station.hpp"
#include "tests/fixtures/signal_process.hpp"

namespace dcf::testing::station {
namespace {

using namespace std::chrono_literals;
using toolbox::Json;

void expect_orderly_stop(CarStation& car) {
  ASSERT_EQ(dcf::testing::signal_process(car.program().pid(), SIGTERM), 0);
  EXPECT_EQ(car.program().wait(), 0) << car.program().output();
}

// A car that stops answering in current demand: no current without a car asking for it. The
// board is at 0 A within a second of the car's last demand (the station waits 0.5 s for the
// next) and stays there; the station then ends the session itself as the car's emergency, long
// before the module's sequence limit would, and judges no link of the ended session meanwhile.
TEST(StrictCarScenario, ACarThatFallsSilentGetsZeroAmperesWithinASecondOfItsLastDemand) {
  CarStation car({.board = true});
  ASSERT_EQ(car.error(), "");
  car.load("silent");
  ASSERT_TRUE(car.wait_summaries(1)) << car.program().output();
  EXPECT_EQ(car.summaries().at(0)["ended"], "fault silent");
  EXPECT_EQ(car.summaries().at(0)["broken_limits"], Json::array());
  ASSERT_TRUE(car.line("PowerOutput", "No current demand of the car for 0.5 s: output to 0 A"))
      << car.program().output();
  ASSERT_TRUE(
      car.line("T10", "The car fell silent in current demand: the station ends its session"))
      << car.program().output();
  // The module would give the car up after 60 s of its sequence.
  ASSERT_TRUE(car.line("Evse-0", "Restarting charge. EV emergency stop completed", 30s))
      << car.program().output();
  // Back at idle after the module's reset, with no emergency of the ended session's links.
  ASSERT_TRUE(car.until(
      [&] {
        const std::string& output = car.program().output();
        const std::size_t restart = output.find("Restarting charge. EV emergency stop completed");
        return output.find("Switching to state TIdle", restart) != std::string::npos;
      },
      30s))
      << car.program().output();
  EXPECT_EQ(car.program().output().find("Detected EVSE emergency condition"), std::string::npos)
      << car.program().output();
  const std::vector<double> demands = car.traced("< 27 85");
  ASSERT_FALSE(demands.empty());
  std::optional<double> zero_at;
  int highest = 0;
  for (const CarStation::BoardWrite& write : car.board_writes()) {
    if (write.reg != "current_set") {
      continue;
    }
    if (write.stamp < demands.back()) {
      highest = std::max(highest, write.value);
    } else if (!zero_at && write.value == 0) {
      zero_at = write.stamp;
    } else if (zero_at) {
      EXPECT_EQ(write.value, 0) << "at " << write.stamp;
    }
  }
  EXPECT_EQ(highest, 500);  // the station charged at its offer until then
  ASSERT_TRUE(zero_at.has_value()) << car.devices().control({"model", "stm32", "writes"});
  EXPECT_LT(*zero_at - demands.back(), 1.0);
  expect_orderly_stop(car);
}

// The car unplugged during pre-charge, before it asked to start: the station's emergency, at
// 0 A before its emergency state code; the board never had more than the pre-charge current.
TEST(StrictCarScenario, ACarUnpluggedDuringPreChargeIsAStationEmergencyAtZeroAmperes) {
  CarStation car({.board = true});
  ASSERT_EQ(car.error(), "");
  car.load("unplug_pre_charge");
  ASSERT_TRUE(car.line("Evse-0", "Restarting charge. EVSE emergency stop completed", 60s))
      << car.program().output();
  EXPECT_TRUE(car.line("EmergencyStopThread", "Hose unplugged unexpectedly"));
  ASSERT_TRUE(car.wait_summaries(1));
  const Json summary = car.summaries().at(0);
  EXPECT_EQ(summary["ended"], "fault unplug") << summary.dump();
  EXPECT_EQ(summary["broken_limits"], Json::array()) << summary.dump();
  EXPECT_TRUE(car.traced("< 27 89").empty());  // it never asked to start
  std::optional<int> current;                  // the last current set before the emergency code
  bool coded = false;
  for (const CarStation::BoardWrite& write : car.board_writes()) {
    if (write.reg == "state" && write.value == 26) {
      coded = true;
      break;
    }
    if (write.reg == "current_set") {
      EXPECT_LE(write.value, 20) << "at " << write.stamp;  // 2 A of pre-charge
      current = write.value;
    }
  }
  EXPECT_TRUE(coded);
  EXPECT_EQ(current, 0);
  expect_orderly_stop(car);
}

// A slow car: 38 s of its 40 s cable-check allowance pass before it starts pre-charge. The
// station waits without a fault, keeps its updates coming, and the charge ends normally within
// the station's offer.
TEST(StrictCarScenario, ASlowCarThatTakesItsCableCheckAllowanceChargesNormally) {
  CarStation car({.board = true});
  ASSERT_EQ(car.error(), "");
  car.load("slow_cable_check");
  ASSERT_TRUE(car.line("Evse-0", "Restarting charge. Normal charge completed", 120s))
      << car.program().output();
  ASSERT_TRUE(car.wait_summaries(1));
  const Json summary = car.summaries().at(0);
  EXPECT_EQ(summary["ended"], "target_soc") << summary.dump();
  EXPECT_EQ(summary["broken_limits"], Json::array()) << summary.dump();
  EXPECT_EQ(summary["largest_above_demand"]["current"], 0.0) << summary.dump();
  EXPECT_LT(summary["largest_gap_ms"].get<double>(), 500.0) << summary.dump();
  const std::vector<double> finished = car.traced("> 27 6d");
  const std::vector<double> pre_charge = car.traced("< 27 88");
  ASSERT_EQ(finished.size(), 1U);
  ASSERT_EQ(pre_charge.size(), 1U);
  EXPECT_GE(pre_charge[0] - finished[0], 37.9);
  int highest = 0;
  for (const CarStation::BoardWrite& write : car.board_writes()) {
    if (write.reg == "current_set") {
      EXPECT_LE(write.value, 500) << "at " << write.stamp;
      highest = std::max(highest, write.value);
    }
  }
  EXPECT_EQ(highest, 500);
  EXPECT_EQ(line_position(car.program().output(), "EmergencyStopThread", "emergency condition"),
            std::string::npos)
      << car.program().output();
  expect_orderly_stop(car);
}

}  // namespace
}  // namespace dcf::testing::station
