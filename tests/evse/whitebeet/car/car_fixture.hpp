#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/evse/whitebeet/car/station_player.hpp"
#include "tests/evse/whitebeet/driver_fixture.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse::whitebeet::testing {

// A short DC session: 6 Wh to charge at 40 kW.
toolbox::Json base_scenario();
// Writes the scenario as <dir>/car.json, for "car scenario <path>" or DCF_SIM_CAR: its path.
std::string write_scenario(const std::filesystem::path& dir, const toolbox::Json& scenario);

// The driver on the module model with a scenario car, and the station's part played by
// commands. A scenario reaches the model as a file through the control command
// "car scenario <path>".
class CarFixture : public DriverFixture {
 public:
  CarFixture() : station(driver()) {}

  // Writes the scenario to a file and loads it: the control command's reply ("OK").
  std::string load(const toolbox::Json& scenario);
  // The summaries of the car's finished sessions.
  std::vector<toolbox::Json> summaries();
  // Waits for the car's n-th summary.
  toolbox::Json wait_summary(std::size_t n);
  // The station ends its session once the car has left (and its last notifications are in).
  void end_when_unplugged();
  // One whole session: matching, set-up, the car's dialogue until it ended, the station's end.
  toolbox::Json run_session(std::size_t n = 1);
  // The trace's frames of the module with that sub id, as (stamp, payload bytes).
  struct Traced {
    double stamp;
    std::vector<std::uint8_t> payload;
  };
  std::vector<Traced> traced(const std::string& direction, std::uint8_t mod_id,
                             std::uint8_t sub_id);

  dcf::testing::TempDir dir;
  StationPlayer station;
};

}  // namespace dcf::evse::whitebeet::testing
