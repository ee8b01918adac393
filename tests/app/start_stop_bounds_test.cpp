// The whole station on the device simulator with the board model, its two Redis servers and the
// scripted car, at the two ends of the program's life in current demand: a start after every
// process of the station was killed (the board still drives the last charge's set-points) and a
// stop while the volatile server is stalled. Judged by the board model's set-points, the time
// the program takes and the saved record in the persistent store.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tests/app/car_station.hpp"
#include "tests/app/charge_witnesses.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/app/store_faults.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/process_stop.hpp"
#include "tests/fixtures/signal_process.hpp"

namespace dcf::testing::station {
namespace {

using namespace std::chrono_literals;

// Only a guard against a hung station.
constexpr auto PATIENCE = 120s;
// From the new start to the board's first set-point, which must be 0.
constexpr double FIRST_ZERO_WITHIN_S = 1.0;
// From SIGTERM to the program's end, from any state.
constexpr double STOP_BOUND_S = 2.0;

class StartStopBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    car = std::make_unique<CarStation>(CarStation::Options{.board = true});
    ASSERT_EQ(car->error(), "");
  }

  Station& station() { return car->program(); }

  bool until(const std::function<bool()>& done) { return car->until(done, PATIENCE); }

  std::string live(const std::string& field) {
    return bulk_text(redis(station().inside(VOLATILE_SOCK), {"HGET", "charge-0:current", field}));
  }

  // Plugs in a car that charges until the station stops, and waits until it draws current and
  // some energy is counted; the session's id.
  std::string charging() {
    car->load("tests/app/cars/station_stops");
    EXPECT_TRUE(until([&] {
      const std::string state =
          car->devices().control({"model", car->car_module(), "car", "state"});
      const std::string energy = live("energy");
      return state.find("phase current_demand") != std::string::npos && !energy.empty() &&
             std::stod(energy) >= 5.0 &&
             car->devices().control({"model", "stm32", "get", "current_set"}) != "0";
    })) << station().output();
    return live("session_id");
  }

  // The board's first write of `reg` at or after `from` (CLOCK_MONOTONIC s).
  std::optional<CarStation::BoardWrite> first_write(const std::string& reg, double from) {
    for (const CarStation::BoardWrite& write : car->board_writes()) {
      if (write.reg == reg && write.stamp >= from) {
        return write;
      }
    }
    return std::nullopt;
  }

  std::string saved(const std::string& session, const std::string& field) {
    return bulk_text(
        redis(station().inside(PERSISTENT_SOCK), {"HGET", "charge-0:" + session, field}));
  }

  // The session's record is saved with its end and the energy it had counted.
  void expect_saved(const std::string& session) {
    EXPECT_TRUE(until([&] { return !saved(session, "end").empty(); })) << session << "\n"
                                                                       << station().output();
    const std::string energy = saved(session, "energy");
    EXPECT_GE(energy.empty() ? 0.0 : std::stod(energy), 5.0) << session;
    EXPECT_NE(saved(session, "end"), "null") << session;
  }

  // The session's end messages queued for the cloud.
  std::size_t end_messages(const std::string& session) {
    return station::end_messages(station().inside(PERSISTENT_SOCK), session);
  }

  void expect_orderly_stop() {
    ASSERT_EQ(dcf::testing::signal_process(station().pid(), SIGTERM), 0);
    EXPECT_EQ(station().wait(), 0) << station().output();
  }

  std::unique_ptr<CarStation> car;
};

TEST_F(StartStopBounds, AStartAfterTheWholeStationWasKilledZeroesTheBoardFirst) {
  const std::string session = charging();
  ASSERT_FALSE(session.empty()) << station().output();
  ASSERT_TRUE(station().kill_program(true)) << station().output();

  const double started = monotonic_now();
  ASSERT_TRUE(station().start_again());
  ASSERT_TRUE(station().wait_for_line("Evse-0", "Switching to state TIdle", PATIENCE))
      << station().output();
  const std::optional<CarStation::BoardWrite> current = first_write("current_set", started);
  const std::optional<CarStation::BoardWrite> voltage = first_write("voltage_set", started);
  ASSERT_TRUE(current && voltage) << car->devices().control({"model", "stm32", "writes"});
  EXPECT_EQ(current->value, 0);
  EXPECT_EQ(voltage->value, 0);
  EXPECT_LE(current->stamp - started, FIRST_ZERO_WITHIN_S) << station().output();
  std::printf("start to the first set-point: %.3f s\n", current->stamp - started);

  // The new start also closes the session the killed station left open.
  expect_saved(session);
  expect_orderly_stop();
}

// A board that the program cannot reach yet (a fresh one, whose SPI bus and device rules are among
// what the start-up updates install): the early rest is given up, the updates still run, and the
// start ends where the link is needed, as it did before.
TEST(StartBeforeTheBoardIsReachable, TheStartUpUpdatesStillRun) {
  DeviceSimulator devices({"comm_module", "mfrc522"});
  StationSetup setup = resources_setup("config_static.cfg", devices.dir());
  setup.environment = "development";
  Station station(setup);
  ASSERT_EQ(station.error(), "");
  EXPECT_EQ(station.wait(), 1) << station.output();
  EXPECT_NE(positions(station.output(), {"The power stage cannot be reached before the start-up "
                                         "updates",
                                         "All updates applied", "Application unknown exception"})
                .back(),
            std::string::npos)
      << station.output();
}

// How long the volatile server has been stalled when the stop comes.
struct Stall {
  const char* name;
  double before_stop_s;
};

class StopWithStalledStore : public StartStopBounds, public ::testing::WithParamInterface<Stall> {};

TEST_P(StopWithStalledStore, EndsWithinTheBoundAtZeroAndTheRecordIsSavedLater) {
  const std::string session = charging();
  ASSERT_FALSE(session.empty()) << station().output();
  std::optional<Continues> resumes;
  ASSERT_TRUE(stop_process(station().volatile_server_pid()));
  resumes.emplace(station().volatile_server_pid());
  const double stalled_at = monotonic_now();
  // The stall's length, with the station's output read meanwhile.
  until([&] { return monotonic_now() - stalled_at >= GetParam().before_stop_s; });

  const double sent = monotonic_now();
  ASSERT_EQ(dcf::testing::signal_process(station().pid(), SIGTERM), 0);
  EXPECT_EQ(station().wait(), 0) << station().output();
  const double took = monotonic_now() - sent;
  ::testing::Test::RecordProperty("sigterm_to_exit_s", std::to_string(took));
  std::printf("SIGTERM to exit: %.3f s\n", took);
  EXPECT_LT(took, STOP_BOUND_S) << station().output();
  EXPECT_EQ(car->devices().control({"model", "stm32", "get", "current_set"}), "0");

  // The server answers again; the next start saves what the stop could not. One end message.
  resumes.reset();
  ASSERT_TRUE(station().start_again());
  ASSERT_TRUE(station().wait_for_line("Evse-0", "Switching to state TIdle", PATIENCE))
      << station().output();
  expect_saved(session);
  EXPECT_TRUE(until([&] { return end_messages(session) >= 1; })) << station().output();
  EXPECT_EQ(end_messages(session), 1U);
  expect_orderly_stop();
}

INSTANTIATE_TEST_SUITE_P(Stalls, StopWithStalledStore,
                         ::testing::Values(Stall{"AsTheStopComes", 0.0},
                                           Stall{"TwoSecondsBefore", 2.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dcf::testing::station
