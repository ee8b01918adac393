// A normal run of the whole station as scripts/run starts it (OCPP on, the scripted central
// system in the station's namespace): a charge, a restart, another charge and an orderly stop
// (Ctrl-C). Nothing goes wrong in it, and the log says so: no line at ERROR.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/car_station.hpp"
#include "tests/app/charge_witnesses.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/json.hpp"

namespace {

using dcf::toolbox::Json;
using namespace dcf::testing::station;
using namespace std::chrono_literals;

// Only a guard against a hung station.
constexpr auto QUIET_RUN_PATIENCE = 120s;

// A short ISO session that shows the station's card when asked and ends its charge itself.
std::string quiet_run_car() {
  Json car = dcf::toolbox::parse_json(R"({
      "protocol": "ISO", "evcc_id": "0a0b0c0d0e0f", "session_id": "0102030405060708",
      "battery": {"capacity_wh": 2000, "voltage": 400, "initial_soc": 20, "target_soc": 90},
      "limits": {"max_voltage": 450, "max_current": 125, "max_power": 50000},
      "current_demand": 100, "energy_transfer_mode": 2, "plug_in_s": 1, "unplug_s": 1,
      "stop": {"at": "duration", "seconds": 3}})");
  car["cards"] = Json::array({Json{{"uid", CAR_CARD}, {"phase", "authorization"}}});
  return dcf::toolbox::dump_json(car);
}

// The output's lines at ERROR.
std::vector<std::string> quiet_run_errors(const std::string& output) {
  std::vector<std::string> found;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.find("][ERROR][") != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

std::string quiet_run_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  return text;
}

TEST(QuietRun, TwoChargesARestartAndAnOrderlyStopLogNoError) {
  dcf::testing::TempDir central_dir{"quiet-run-csms"};
  dcf::testing::TempDir scenarios{"quiet-run-car"};
  CarStation car(ocpp_station_options(central_dir.path().string()));
  ASSERT_EQ(car.error(), "");
  Station& station = car.program();
  const std::string car_file = scenarios.write("car.json", quiet_run_car()).string();
  // One charge: the car loaded on the idle connector, its session over and the connector idle
  // again.
  const auto charge = [&] {
    const std::size_t from = station.output().size();
    car.load(car_file);
    ASSERT_TRUE(car.wait_summaries(1, QUIET_RUN_PATIENCE)) << station.output();
    ASSERT_TRUE(station.wait_for_line("Evse-0", "Restarting charge.", QUIET_RUN_PATIENCE, from))
        << station.output();
    const std::size_t ended = station.output().rfind("Restarting charge.");
    ASSERT_TRUE(
        station.wait_for_line("Evse-0", "Switching to state TIdle", QUIET_RUN_PATIENCE, ended))
        << station.output();
  };

  charge();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  ASSERT_EQ(station.wait(), 0) << station.output();
  const std::string first_run = station.output();
  ASSERT_TRUE(station.start_again());
  ASSERT_TRUE(station.wait_for_line("Evse-0", "Switching to state TIdle", QUIET_RUN_PATIENCE))
      << station.output();
  charge();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGINT), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();

  EXPECT_EQ(quiet_run_text(quiet_run_errors(first_run)), "");
  EXPECT_EQ(quiet_run_text(quiet_run_errors(station.output())), "");
}

}  // namespace
