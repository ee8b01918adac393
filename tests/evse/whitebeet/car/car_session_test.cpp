#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/evse/whitebeet/car/car_fixture.hpp"
#include "tests/fixtures/files.hpp"

namespace dcf::evse::whitebeet::testing {
namespace {

using dcf::testing::wait_until;
using toolbox::Json;

// The distinct entries of a list, in the order they first appear.
std::vector<std::string> first_seen(const std::vector<std::string>& all) {
  std::vector<std::string> found;
  for (const std::string& item : all) {
    if (std::find(found.begin(), found.end(), item) == found.end()) {
      found.push_back(item);
    }
  }
  return found;
}

// The pilot states the module reported, in order (0 to 5).
std::vector<int> pilot_states(CarFixture& fixture) {
  std::vector<int> states;
  for (const auto& frame : fixture.traced("<", 0x29, 0x81)) {
    states.push_back(frame.payload.at(0));
  }
  return states;
}

int last_pilot_state(CarFixture& fixture) {
  const std::vector<int> states = pilot_states(fixture);
  return states.empty() ? -1 : states.back();
}

// The trapezoid sum, in Wh, of the first `count` updates' present power over their stamps.
double trapezoid_wh(const std::vector<CarFixture::Traced>& updates, std::size_t count) {
  const auto power = [](const std::vector<std::uint8_t>& p) {
    const auto value = [&](std::size_t at) {
      return (p[at] << 8 | p[at + 1]) * std::pow(10.0, static_cast<std::int8_t>(p[at + 2]));
    };
    return value(1) * value(4);
  };
  double wh = 0;
  for (std::size_t i = 1; i < count && i < updates.size(); ++i) {
    wh += (power(updates[i - 1].payload) + power(updates[i].payload)) / 2 *
          (updates[i].stamp - updates[i - 1].stamp) / 3600;
  }
  return wh;
}

// --- whole sessions to the target SoC ---

class CarSessionTest : public CarFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(CarSessionTest, RunsTheDcOrderToTheTargetSocAndCountsItsEnergyFromTheUpdates) {
  Json scenario = base_scenario();
  scenario["protocol"] = GetParam();
  ASSERT_EQ(load(scenario), "OK");
  const Json summary = run_session();
  ASSERT_FALSE(summary.is_null());
  EXPECT_EQ(summary["ended"], "target_soc");
  // The module's id for the session: 8 bytes of its own.
  EXPECT_EQ(summary["session_id"].get<std::string>().size(), 16U);
  EXPECT_EQ(summary["evcc_id"], "0a0b0c0d0e0f");
  EXPECT_EQ(summary["first_soc"], 50.0);
  EXPECT_GE(summary["last_soc"].get<double>(), 80.0);
  EXPECT_EQ(summary["statuses"], Json::array({0}));
  EXPECT_EQ(summary["limits"]["max_power"], Json::array({40000.0, 40000.0}));
  EXPECT_LT(summary["largest_gap_ms"].get<double>(), 500.0);
  EXPECT_EQ(first_seen(station.notifications()),
            (std::vector<std::string>{"80", "81", "82", "83", "84", "87", "88", "85", "89", "8a",
                                      "8b", "8c"}));
  EXPECT_TRUE(station.refusals().empty()) << station.refusals().front();
  // Plugged in, matched on B, C for the energy, B for welding detection, unplugged.
  EXPECT_EQ(pilot_states(*this), (std::vector<int>{1, 2, 1, 0}));

  const bool iso = std::string(GetParam()) == "ISO";
  const auto mode = station.mode_selected();
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->departure_time.has_value(), iso);
  EXPECT_EQ(mode->min_current.has_value(), iso);
  EXPECT_TRUE(mode->max_power && mode->full_soc && mode->bulk_soc && mode->energy_request);
  EXPECT_EQ(mode->selected_energy_transfer_mode, 2);
  EXPECT_EQ(mode->soc, 50);
  // The car chose the schedule tuple the station offered.
  ASSERT_TRUE(station.start_requested());
  EXPECT_EQ(station.start_requested()->schedule_tuple_id, StationPlayer::SCHEDULE_TUPLE_ID);

  // The same summary is the car's one line in the trace.
  std::vector<Json> traced_summaries;
  for (const std::string& line : link().trace()) {
    const std::size_t at = line.find(" car ");
    if (at != std::string::npos) {
      traced_summaries.push_back(toolbox::parse_json(line.substr(at + 5)));
    }
  }
  EXPECT_EQ(traced_summaries, std::vector<Json>{summary});

  const auto updates = traced(">", 0x27, 0x63);
  const double energy = summary["energy_wh"].get<double>();
  EXPECT_GE(energy, 6.0);
  // The trace stamps each update a moment before the car does; on a busy machine that moment can
  // reach a millisecond where the power steps (SessionLogTest holds the exact sum).
  EXPECT_NEAR(energy, trapezoid_wh(updates, summary["updates"].get<std::size_t>()), energy * 1e-2);
}

INSTANTIATE_TEST_SUITE_P(Protocols, CarSessionTest, ::testing::Values("DIN", "ISO"));

// --- the station's stops ---

struct StopCase {
  const char* name;
  std::function<void(StationPlayer&)> stop;
  const char* ended;
};

class CarStopTest : public CarFixture, public ::testing::WithParamInterface<StopCase> {};

TEST_P(CarStopTest, StopsOnTheStationsSignalWithTheWholeStopSequence) {
  Json scenario = base_scenario();
  scenario["battery"]["capacity_wh"] = 100000;  // far from the target
  ASSERT_EQ(load(scenario), "OK");
  ASSERT_TRUE(station.match());
  station.set_up_session();
  ASSERT_TRUE(wait_until([&] { return station.count("85") > 3 && station.has("89"); }));
  GetParam().stop(station);
  const Json summary = wait_summary(1);
  end_when_unplugged();
  EXPECT_EQ(summary["ended"], GetParam().ended);
  const auto seen = first_seen(station.notifications());
  EXPECT_EQ(std::vector<std::string>(seen.end() - 3, seen.end()),
            (std::vector<std::string>{"8a", "8b", "8c"}));
  EXPECT_TRUE(station.session_errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Stops, CarStopTest,
    ::testing::Values(StopCase{"Shutdown", [](StationPlayer& s) { s.set_status(2); },
                               "status_shutdown"},
                      StopCase{"EmergencyShutdown", [](StationPlayer& s) { s.set_status(5); },
                               "status_emergency_shutdown"},
                      StopCase{"Notification", [](StationPlayer& s) { s.notify_stop(); },
                               "station_notification"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- two sessions ---

using CarTwoSessionsTest = CarFixture;

TEST_F(CarTwoSessionsTest, RunsItsSessionsBackToBackWithTheBatteryCarriedOver) {
  Json scenario = base_scenario();
  scenario["sessions"] = 2;
  scenario["pause_s"] = 0.2;
  scenario["battery"]["target_soc"] = 60;
  ASSERT_EQ(load(scenario), "OK");
  const Json first = run_session(1);
  const Json second = run_session(2);
  ASSERT_FALSE(second.is_null());
  EXPECT_EQ(first["ended"], "target_soc");
  EXPECT_EQ(second["ended"], "target_soc");
  EXPECT_NE(first["session_id"], second["session_id"]);
  // The second starts where the first left the battery, already at its target.
  EXPECT_EQ(second["first_soc"], first["last_soc"]);
  EXPECT_EQ(station.count("80"), 2);
  EXPECT_EQ(station.count("8c"), 2);
  EXPECT_EQ(pilot_states(*this), (std::vector<int>{1, 2, 1, 0, 1, 2, 1, 0}));
}

// --- faults ---

struct FaultCase {
  const char* name;
  std::string patch;  // merged into the base scenario
  const char* ended;
  std::vector<std::string> sent;      // notifications the car sends
  std::vector<std::string> not_sent;  // and those it does not
  std::vector<int> errors;            // session errors
  std::vector<int> pilots;            // pilot states reported, in order
  const char* refusal = "";           // a parser's refusal the station met
  bool feed_stops = false;            // the station's update feed stops once charging
};

class CarFaultTest : public CarFixture, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CarFaultTest, ShowsTheFaultAsPromised) {
  const FaultCase& c = GetParam();
  Json scenario = base_scenario();
  scenario.merge_patch(toolbox::parse_json(c.patch));
  ASSERT_EQ(load(scenario), "OK");
  Json summary;
  if (station.match()) {
    station.set_up_session();
    if (c.feed_stops) {
      ASSERT_TRUE(wait_until([&] { return station.has("89"); }));
      station.stop_feed();
    }
    summary = wait_summary(1);
    ASSERT_TRUE(wait_until([&] { return last_pilot_state(*this) == c.pilots.back(); }));
    end_when_unplugged();
  } else {
    summary = wait_summary(1);
    ASSERT_TRUE(wait_until([&] { return last_pilot_state(*this) == c.pilots.back(); }));
  }
  EXPECT_EQ(summary["ended"], c.ended);
  const std::vector<std::string> seen = station.notifications();
  for (const std::string& sub : c.sent) {
    EXPECT_TRUE(std::count(seen.begin(), seen.end(), sub) > 0) << sub;
  }
  for (const std::string& sub : c.not_sent) {
    EXPECT_EQ(std::count(seen.begin(), seen.end(), sub), 0) << sub;
  }
  EXPECT_EQ(station.session_errors(), c.errors);
  EXPECT_EQ(pilot_states(*this), c.pilots);
  if (*c.refusal != '\0') {
    const auto refusals = station.refusals();
    EXPECT_TRUE(std::find(refusals.begin(), refusals.end(), c.refusal) != refusals.end())
        << (refusals.empty() ? "none" : refusals.front());
  }
}

const char* LONG = R"("battery": {"capacity_wh": 100000})";

INSTANTIATE_TEST_SUITE_P(
    Faults, CarFaultTest,
    ::testing::Values(
        FaultCase{"SlacFailure",
                  R"({"faults": [{"phase": "slac", "kind": "slac_failure"}]})",
                  "slac_failure",
                  {},
                  {"80"},
                  {},
                  {1, 0}},
        FaultCase{"SessionError12",
                  R"({"faults": [{"phase": "authorization", "kind": "session_error",
                      "code": 12}]})",
                  "fault session_error",
                  {"80", "8e", "8c"},
                  {"83"},
                  {12},
                  {1, 0}},
        FaultCase{"EarlySessionStop",
                  R"({"faults": [{"phase": "current_demand", "kind": "session_stop"}]})",
                  "fault session_stop",
                  {"89", "8c"},
                  {"8a"},
                  {},
                  {1, 2, 0}},
        FaultCase{"PilotEDuringCurrentDemand",
                  (std::string("{") + LONG +
                   R"(, "faults": [{"phase": "current_demand", "kind": "pilot", "state": "E",
                   "after_s": 0.3}]})"),
                  "fault pilot",
                  {"89"},
                  {"8a"},
                  {},
                  {1, 2, 4, 0}},
        FaultCase{"Unplug",
                  R"({"faults": [{"phase": "cable_check", "kind": "unplug"}]})",
                  "fault unplug",
                  {"84"},
                  {"87", "8c"},
                  {},
                  {1, 2, 0}},
        FaultCase{"Mode4",
                  R"({"faults": [{"phase": "mode", "kind": "unoffered_mode", "mode": 4}]})",
                  "station_stop",
                  {"83", "8c"},
                  {"87"},
                  {},
                  {1, 0}},
        FaultCase{"NegativeTarget",
                  R"({"faults": [{"phase": "current_demand", "kind": "negative_target"}]})",
                  "target_soc",
                  {"8a", "8c"},
                  {},
                  {},
                  {1, 2, 1, 0},
                  "85: Invalid target current: -1"},
        FaultCase{"Malformed85",
                  R"({"faults": [{"phase": "pre_charge", "kind": "malformed", "sub_id": 133}]})",
                  "target_soc",
                  {"8a", "8c"},
                  {},
                  {},
                  {1, 2, 1, 0},
                  "85: Less payload than expected!"},
        FaultCase{"UpdatesStopped",
                  std::string("{") + LONG + "}",
                  "update_timeout",
                  {"89", "8e", "8c"},
                  {"8a"},
                  {23},
                  {1, 2, 0},
                  "",
                  true},
        FaultCase{"NoCableCheckRequest",
                  R"({"faults": [{"phase": "cable_check", "kind": "no_cable_check"}]})",
                  "fault no_cable_check",
                  {"84"},
                  {"87"},
                  {},
                  {1, 2, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dcf::evse::whitebeet::testing
