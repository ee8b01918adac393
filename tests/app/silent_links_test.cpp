// The whole station on the device simulator with the board model and the scripted car, while one
// of its two device links falls silent in current demand: the power stage stops answering, or
// the communication module's link is stuck. Judged by the outside witnesses: the requests on the
// power stage's bus and the board's set-points with their stamps, and the car's own sessions.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/car_station.hpp"
#include "tests/app/charge_witnesses.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/json.hpp"

namespace {

using namespace dcf::testing::station;
using dcf::toolbox::Json;

// The power stage's silence, and the bound from its start to the emergency's zero current on the
// stage's bus.
constexpr double STAGE_SILENT_S = 2.0;
constexpr double ZERO_WITHIN_S = 1.0;
// The request of the current set-point 0 A ("spi0.0 write" of a current write, data 0 0).
constexpr const char* ZERO_CURRENT_REQUEST = "spi0.0 write 222c0400010000";
// Longer than the station's bound for an unanswered DC update (0.35 s, judged every 50 ms), and
// short enough that the car, whose last update came a few milliseconds before, gets the next one
// within its limit once the link moves again.
constexpr double MODULE_STUCK_S = 0.42;
// The module's patience with the station's DC updates: the car's session ends when the next
// one does not reach it within this.
constexpr double CAR_UPDATE_LIMIT_S = 0.5;
// A DC update reaching the module (module 0x27, sub id 0x63).
constexpr const char* DC_UPDATE = "> 27 63";
// Only a guard against a hung station.
constexpr std::chrono::seconds PATIENCE{120};

// A car that shows the station's card and charges for two minutes unless stopped.
std::string long_charge() {
  Json car = dcf::toolbox::parse_json(R"({
      "protocol": "ISO", "evcc_id": "0a0b0c0d0e0f", "session_id": "0102030405060708",
      "battery": {"capacity_wh": 2000, "voltage": 400, "initial_soc": 20, "target_soc": 90},
      "limits": {"max_voltage": 450, "max_current": 125, "max_power": 50000},
      "current_demand": 100, "energy_transfer_mode": 2, "plug_in_s": 1, "unplug_s": 1})");
  car["stop"] = {{"at", "duration"}, {"seconds", 120}};
  car["cards"] = Json::array({Json{{"uid", CAR_CARD}, {"phase", "authorization"}}});
  return dcf::toolbox::dump_json(car);
}

class SilentLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    car = std::make_unique<CarStation>(CarStation::Options{.board = true});
    ASSERT_EQ(car->error(), "");
    car->load(scenarios.write("car.json", long_charge()).string());
    ASSERT_TRUE(car->until([&] { return transferring(); }, PATIENCE)) << station().output();
  }

  Station& station() { return car->program(); }

  // The car in current demand with the board's current set.
  bool transferring() {
    const std::string state = car->devices().control({"model", car->car_module(), "car", "state"});
    return state.find("phase current_demand") != std::string::npos && board_current() > 0;
  }

  int board_current() {
    return std::stoi(car->devices().control({"model", "stm32", "get", "current_set"}));
  }

  // Holds for `seconds` from `from`, reading the station's output meanwhile.
  void hold(double from, double seconds) {
    car->until([&] { return monotonic_now() - from >= seconds; }, PATIENCE);
  }

  // The car's first session has ended and it is off the cable.
  bool car_done() {
    return !car->summaries().empty() &&
           car->devices().control({"model", car->car_module(), "car", "state"}).find("plugged 0") !=
               std::string::npos;
  }

  // No current set-point above 0 reached the board from `from` on.
  void expect_no_current_after(double from) {
    for (const CarStation::BoardWrite& write : car->board_writes()) {
      if (write.reg == "current_set" && write.stamp >= from) {
        EXPECT_EQ(write.value, 0) << "at " << write.stamp - from << " s";
      }
    }
  }

  dcf::testing::TempDir scenarios{"silent-links-cars"};
  std::unique_ptr<CarStation> car;
};

TEST_F(SilentLinks, APowerStageSilentInCurrentDemandIsAnEmergencyWithinASecond) {
  const std::size_t from = station().output().size();
  const double silent_from = monotonic_now();
  ASSERT_EQ(car->devices().control({"model", "stm32", "reply", "none"}), "OK");
  // The board takes nothing from here on; a set-point that reached it while the knob was on its
  // way was taken before the silence.
  const double silent_since = monotonic_now();
  hold(silent_from, STAGE_SILENT_S);
  ASSERT_EQ(car->devices().control({"model", "stm32", "reply", "normal"}), "OK");

  // The zero current goes out on the bus as soon as the station sees the silence, whether the
  // board takes it or not.
  const std::optional<double> zero_sent =
      first_at_or_after(car->traced(ZERO_CURRENT_REQUEST), silent_from);
  ASSERT_TRUE(zero_sent.has_value()) << station().output();
  EXPECT_LE(*zero_sent - silent_from, ZERO_WITHIN_S) << station().output();
  // An emergency: the stage's silence, or what the return to idle after a failed exchange of the
  // charging process's own pass leaves, whichever is seen first.
  EXPECT_NE(station().output().find("Detected EVSE emergency condition. ", from), std::string::npos)
      << station().output();
  // Once it answers again the board is at 0 A and stays there; the car's session ends.
  EXPECT_TRUE(car->until([&] { return board_current() == 0; }, PATIENCE)) << station().output();
  ASSERT_TRUE(car->until([&] { return car_done(); }, PATIENCE)) << station().output();
  expect_no_current_after(silent_since);
  // The connector is idle again after the emergency.
  EXPECT_TRUE(car->until(
      [&] {
        return positions(station().output().substr(from),
                         {"Detected EVSE emergency condition. ", "Switching to state TIdle"})
                   .back() != std::string::npos;
      },
      PATIENCE))
      << station().output();
}

TEST_F(SilentLinks, AModuleLinkStuckInCurrentDemandReachesZeroBeforeTheCarGivesUp) {
  const double stuck_from = monotonic_now();
  ASSERT_EQ(car->devices().control({"model", car->car_module(), "rx_ready", "stuck"}), "OK");
  // A fault of this length exactly: the output is not read meanwhile, which its pipe holds.
  std::this_thread::sleep_for(
      std::chrono::duration<double>(MODULE_STUCK_S - (monotonic_now() - stuck_from)));
  ASSERT_EQ(car->devices().control({"model", car->car_module(), "rx_ready", "free"}), "OK");
  ASSERT_TRUE(car->until([&] { return car_done(); }, PATIENCE)) << station().output();

  // The car's patience runs from the last update that reached it before the link stuck.
  std::optional<double> last_update;
  for (double stamp : car->traced(DC_UPDATE)) {
    if (stamp < stuck_from) {
      last_update = stamp;
    }
  }
  ASSERT_TRUE(last_update.has_value());
  std::optional<double> zero_at;
  for (const CarStation::BoardWrite& write : car->board_writes()) {
    if (!zero_at && write.reg == "current_set" && write.stamp >= stuck_from && write.value == 0) {
      zero_at = write.stamp;
    }
  }
  ASSERT_TRUE(zero_at.has_value()) << car->devices().control({"model", "stm32", "writes"});
  EXPECT_LT(*zero_at - *last_update, CAR_UPDATE_LIMIT_S);
  expect_no_current_after(*zero_at);
  const Json summary = car->summaries().at(0);
  EXPECT_NE(summary["ended"], "limit dc_update") << summary.dump();
  EXPECT_NE(station().output().find(
                "Detected EVSE emergency condition. Communication module silent: no DC parameter "
                "update answered"),
            std::string::npos)
      << station().output();
}

}  // namespace
