// A run in which nothing goes wrong says so: the whole station as scripts/run starts it (OCPP on
// against the scripted central system, the cloud link, Bluetooth LE) through
// two card charges that the car ends itself, a restart and an orderly stop logs no ERROR line.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/car_station.hpp"
#include "tests/app/central_system_record.hpp"
#include "tests/app/charge_witnesses.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/test_ca.hpp"
#include "toolbox/json.hpp"

namespace {
namespace quiet_run {

using dcf::toolbox::Json;
using dcf::toolbox::parse_json;
using namespace dcf::testing::station;
using namespace std::chrono_literals;

// Only a guard against a hung station.
constexpr auto PATIENCE = 150s;

// A short ISO session at the station's 50 A, started by the car's card, that the car ends itself
// 3 s into energy transfer.
std::string card_car() {
  Json car = parse_json(R"({
      "protocol": "ISO", "evcc_id": "0a0b0c0d0e0f", "session_id": "0102030405060708",
      "battery": {"capacity_wh": 2000, "voltage": 400, "initial_soc": 20, "target_soc": 90},
      "limits": {"max_voltage": 450, "max_current": 125, "max_power": 50000},
      "current_demand": 100, "energy_transfer_mode": 2, "plug_in_s": 1, "unplug_s": 1,
      "stop": {"at": "duration", "seconds": 3}, "faults": []})");
  car["cards"] = Json::array({Json{{"uid", CAR_CARD}, {"phase", "authorization"}}});
  return dcf::toolbox::dump_json(car);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

// The ERROR lines of the station's log (its threads' starts and ends are written at CRITICAL).
std::vector<std::string> error_lines(const std::string& output) {
  std::vector<std::string> found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("][ERROR][") != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

TEST(QuietRun, TwoChargesARestartAndAnOrderlyStopLogNoError) {
  dcf::testing::TempDir central_dir{"quiet-run-csms"};
  dcf::testing::TempDir scenarios{"quiet-run-cars"};
  const dcf::testing::TestCa ca;
  // Every service as scripts/run starts them: the emulator environment, the cloud link to the hub,
  // Bluetooth LE on the fake BlueZ; the time zone set, since the namespace has no way out to look
  // it up.
  CarStation::Options options = ocpp_station_options(central_dir.path().string());
  options.board = false;
  options.hub_ca_dir = ca.dir.path().string();
  options.bluez = true;
  options.stored.push_back({"cfg:BASIC.timezone", "Etc/UTC"});
  CarStation car(options);
  ASSERT_EQ(car.error(), "");
  Station& station = car.program();
  const auto record = [&] { return station.central_system_record(); };
  const auto until = [&](const auto& done) {
    return dcf::testing::wait_until(
        [&] {
          station.read_some();
          return done();
        },
        PATIENCE);
  };
  ASSERT_TRUE(until([&] { return !statuses_reported(record(), 1).empty(); })) << station.output();

  for (std::size_t charge = 1; charge <= 2; ++charge) {
    car.load(scenarios.write("car.json", card_car()).string());
    // Over: its stop at the central system, the car off the cable, the connector idle again.
    ASSERT_TRUE(until([&] {
      return transaction_events(record(), "stopped").size() >= charge && !car.summaries().empty() &&
             car.devices().control({"model", car.car_module(), "car", "state"}).find("plugged 0") !=
                 std::string::npos &&
             occurrences(station.output(), "Switching to state TIdle") > charge;
    })) << "charge "
        << charge << "\n"
        << station.output();
  }

  // The restart: an orderly stop, then the station again up to its idle connector.
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  ASSERT_EQ(station.wait(), 0) << station.output();
  std::string outputs = station.output();
  ASSERT_TRUE(station.start_again());
  ASSERT_TRUE(station.wait_for_line("Evse-0", "Switching to state TIdle", PATIENCE))
      << station.output();
  ASSERT_TRUE(station.wait_for_line("CentralSystemConnectionManager",
                                    "handle_boot_notification| Connected to central system.",
                                    PATIENCE))
      << station.output();

  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  ASSERT_EQ(station.wait(), 0) << station.output();
  outputs += station.output();
  EXPECT_EQ(error_lines(outputs), std::vector<std::string>{}) << outputs;
}

}  // namespace quiet_run
}  // namespace
