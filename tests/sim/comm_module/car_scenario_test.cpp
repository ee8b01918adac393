#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/comm_module/car/scenario.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/sim/comm_module/car_rig.hpp"

namespace dcf::sim::testing {
namespace {

using toolbox::Json;

struct BadScenario {
  const char* name;
  const char* patch;  // merged into the base scenario ("null" drops a field)
  const char* message;
};

class CarScenarioRefusalTest : public ::testing::TestWithParam<BadScenario> {};

TEST_P(CarScenarioRefusalTest, RefusesNamingTheFileAndTheField) {
  Json scenario = base_scenario();
  scenario.merge_patch(toolbox::parse_json(GetParam().patch));
  try {
    car::parse_scenario(toolbox::dump_json(scenario), "cars/bad.json");
    FAIL() << "accepted";
  } catch (const car::ScenarioError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, CarScenarioRefusalTest,
    ::testing::Values(
        BadScenario{"Protocol", R"({"protocol": "CHAdeMO"})",
                    "cars/bad.json: protocol: unknown value \"CHAdeMO\""},
        BadScenario{"MissingCapacity", R"({"battery": {"capacity_wh": null}})",
                    "cars/bad.json: battery.capacity_wh: missing"},
        BadScenario{"SocAbove100", R"({"battery": {"target_soc": 101}})",
                    "cars/bad.json: battery.target_soc: must be from 0 to 100"},
        BadScenario{"VoltageAsText", R"({"limits": {"max_voltage": "450"}})",
                    "cars/bad.json: limits.max_voltage: must be a number"},
        BadScenario{"ShortSessionId", R"({"session_id": "0102"})",
                    "cars/bad.json: session_id: must be 8 to 8 bytes in hex digits"},
        BadScenario{"NotHex", R"({"evcc_id": "zz"})", "cars/bad.json: evcc_id: must be hex digits"},
        BadScenario{"ModeAsReal", R"({"energy_transfer_mode": 2.5})",
                    "cars/bad.json: energy_transfer_mode: must be an integer"},
        BadScenario{"NoSessions", R"({"sessions": 0})",
                    "cars/bad.json: sessions: must be from 1 to 1000"},
        BadScenario{"Misspelt", R"({"curent_demand": 5})",
                    "cars/bad.json: curent_demand: unknown field"},
        BadScenario{"StopKind", R"({"stop": {"at": "never"}})",
                    "cars/bad.json: stop.at: unknown value \"never\""},
        BadScenario{"StopWithoutSeconds", R"({"stop": {"at": "duration"}})",
                    "cars/bad.json: stop.seconds: missing"},
        BadScenario{"FaultPhase", R"({"faults": [{"phase": "lunch", "kind": "unplug"}]})",
                    "cars/bad.json: faults[0].phase: unknown value \"lunch\""},
        BadScenario{"FaultPilot",
                    R"({"faults": [{"phase": "slac", "kind": "unplug"},
                                   {"phase": "slac", "kind": "pilot", "state": "C"}]})",
                    "cars/bad.json: faults[1].state: must be D, E or F"},
        BadScenario{"FaultErrorCode", R"({"faults": [{"phase": "slac", "kind": "session_error"}]})",
                    "cars/bad.json: faults[0].code: missing"},
        BadScenario{"MalformedWithoutLayout",
                    R"({"faults": [{"phase": "slac", "kind": "malformed", "sub_id": 139}]})",
                    "cars/bad.json: faults[0].sub_id: not a notification the car sends with a "
                    "layout"},
        BadScenario{"FieldOfAnotherKind",
                    R"({"faults": [{"phase": "slac", "kind": "unplug", "code": 3}]})",
                    "cars/bad.json: faults[0].code: unknown field"},
        BadScenario{"Answers", R"({"module": {"answers": "0x27 0x6e silent"}})",
                    "cars/bad.json: module.answers: must be a list of texts"},
        BadScenario{"CardOfFiveBytes",
                    R"({"cards": [{"uid": "04a23b1c00", "phase": "authorization"}]})",
                    "cars/bad.json: cards[0].uid: must be 4, 7 or 10 bytes in hex digits"},
        BadScenario{"CardPhase", R"({"cards": [{"uid": "04a23b1c", "phase": "lunch"}]})",
                    "cars/bad.json: cards[0].phase: unknown value \"lunch\""},
        BadScenario{"CardField",
                    R"({"cards": [{"uid": "04a23b1c", "phase": "slac", "kind": "unplug"}]})",
                    "cars/bad.json: cards[0].kind: unknown field"},
        BadScenario{"IgnoresOfferAsText", R"({"ignores_offer": "yes"})",
                    "cars/bad.json: ignores_offer: must be true or false"},
        BadScenario{"LoosenUnknown", R"({"loosen": {"lunch": 60}})",
                    "cars/bad.json: loosen.lunch: no limit of that name"},
        BadScenario{"LoosenTightens", R"({"loosen": {"cable_check": 30}})",
                    "cars/bad.json: loosen.cable_check: must be from 40 to 3600"},
        BadScenario{"LoosenTightensDin", R"({"protocol": "DIN", "loosen": {"cable_check": 37}})",
                    "cars/bad.json: loosen.cable_check: must be from 38 to 3600"},
        BadScenario{"SlowWithoutSeconds",
                    R"({"faults": [{"phase": "cable_check", "kind": "slow"}]})",
                    "cars/bad.json: faults[0].seconds: missing"},
        BadScenario{"SlowAfterTheStart",
                    R"({"faults": [{"phase": "current_demand", "kind": "slow", "seconds": 3}]})",
                    "cars/bad.json: faults[0].phase: a slow step is one of authorization, "
                    "schedules, cable_check, pre_charge"}),
    [](const auto& info) { return std::string(info.param.name); });

// The scenarios shipped for the whole-charge runs are cars the simulator takes.
TEST(CarScenarioFilesTest, TheShippedScenariosAreAccepted) {
  int files = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(DCF_SOURCE_DIR) + "/sim/cars")) {
    EXPECT_NO_THROW(car::load_scenario(entry.path().string())) << entry.path();
    ++files;
  }
  EXPECT_GT(files, 0);
}

TEST(CarScenarioTextTest, RefusesWhatIsNoScenarioObject) {
  for (const char* text : {"", "[1]", "{\"protocol\": \"ISO\""}) {
    EXPECT_THROW(car::parse_scenario(text, "x.json"), car::ScenarioError) << text;
  }
  EXPECT_THROW(
      {
        try {
          car::load_scenario("/nonexistent/car.json");
        } catch (const car::ScenarioError& e) {
          EXPECT_EQ(std::string(e.what()), "/nonexistent/car.json: (file): cannot be read");
          throw;
        }
      },
      car::ScenarioError);
}

TEST(CarProgramTest, TheSimulatorProgramLoadsTheCarOfItsEnvironmentOrRunsWithoutOne) {
  dcf::testing::TempDir dir;
  const std::string good = (dir.path() / "good.json").string();
  std::ofstream(good) << toolbox::dump_json(base_scenario());
  const std::string bad = (dir.path() / "bad.json").string();
  std::ofstream(bad) << R"({"protocol": "ISO"})";
  for (const auto& [path, state] :
       {std::pair{good, std::string("session 1 phase slac plugged 1")}, {bad, "none"}}) {
    ::setenv("DCF_SIM_CAR", path.c_str(), 1);
    dcf::testing::DeviceSimulator simulator({"comm_module"});
    ::unsetenv("DCF_SIM_CAR");
    std::string reply;
    dcf::testing::wait_until([&] {
      reply = simulator.control({"model", "comm_module", "car", "state"});
      return reply == state;
    });
    EXPECT_EQ(reply, state) << path;
  }
}

}  // namespace
}  // namespace dcf::sim::testing
