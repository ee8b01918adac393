// The car alone on the module model, on a clock the test moves: the station's side is frames
// written as a host writes them, prompt or withheld part by part.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/comm_module/schedules_layout.hpp"
#include "tests/sim/comm_module/car_rig.hpp"

namespace dcf::sim::testing {
namespace {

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

TEST(CarRigTest, TheRigsSchedulesAnswerFitsTheModulesLayout) {
  EXPECT_TRUE(schedules_fit(hex("00 01 0003 0001 00000000 0002a300 0014 03 00 00")));
}

// --- a whole session ---

class CarSessionTest : public CarRig, public ::testing::WithParamInterface<const char*> {};

TEST_P(CarSessionTest, RunsTheDcOrderToTheTargetSocWithinEveryLimit) {
  Json scenario = base_scenario();
  scenario["protocol"] = GetParam();
  load(scenario);
  ASSERT_TRUE(play_until([&] { return !summaries().empty(); }));
  const Json summary = summaries().at(0);
  EXPECT_EQ(summary["ended"], "target_soc") << summary.dump();
  EXPECT_EQ(summary["broken_limits"], Json::array());
  EXPECT_EQ(summary["largest_above_demand"], Json({{"current", 0.0}, {"voltage", 0.0}}));
  EXPECT_FALSE(summary.contains("loosened"));
  EXPECT_LT(summary["largest_gap_ms"].get<double>(), 60.0);
  EXPECT_GE(summary["last_soc"].get<double>(), 80.0);
  EXPECT_EQ(first_seen(notified()), (std::vector<std::string>{"80", "81", "82", "83", "84", "87",
                                                              "88", "85", "89", "8a", "8b", "8c"}));
  // The station offers 16 kW at 400 V: the car asks for 40 A of its 100.
  EXPECT_EQ(targets(), std::pair(400.0, 40.0));
  // The schedule tuple the station offered is the one the car takes.
  EXPECT_EQ(notifications(0x89).at(0).payload, hex("00000005 0003 00"));
  play(1);
  // Plugged in, matched on B, C for the energy, B for welding detection, unplugged.
  EXPECT_EQ(pilot_states(), (std::vector<int>{1, 2, 1, 0}));
}

INSTANTIATE_TEST_SUITE_P(Protocols, CarSessionTest, ::testing::Values("DIN", "ISO"));

// --- the time limits ---

struct LimitCase {
  const char* name;
  std::function<void(StationPart&)> withhold;
  const char* waits_on;  // the car's notification that starts the wait ("" for the matching)
  const char* limit;
  double seconds;
  std::vector<int> pilots;  // reported, in order, up to the unplug
  const char* protocol = "ISO";
  const char* loosen = "";  // a limit loosened to 50 s
};

class CarLimitTest : public CarRig, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(CarLimitTest, GivesUpWhenTheStationLeavesALimitUnmetAndNotBefore) {
  const LimitCase& c = GetParam();
  Json scenario = base_scenario();
  scenario["protocol"] = c.protocol;
  scenario["battery"]["capacity_wh"] = 100000;  // far from the target
  if (*c.loosen != '\0') {
    scenario["loosen"] = {{c.loosen, 50}};
  }
  const std::string waits_on = c.waits_on;
  if (waits_on == "stop") {
    scenario["stop"] = {{"at", "duration"}, {"seconds", 1}};
  }
  load(scenario);
  c.withhold(station);
  // The wait starts with the car's notification, or with the module's matching.
  ASSERT_TRUE(play_until([&] {
    if (waits_on.empty()) {
      return std::any_of(received.begin(), received.end(),
                         [](const ModuleFrame& f) { return f.mod_id == 0x28 && f.sub_id == 0x80; });
    }
    if (waits_on == "stop") {  // the car's stop request after a duration
      return !notifications(0x8A).empty();
    }
    return !notifications(static_cast<std::uint8_t>(std::stoi(waits_on, nullptr, 16))).empty();
  }));
  play(c.seconds - 0.05);
  EXPECT_TRUE(summaries().empty()) << summaries().at(0).dump();
  play(0.1);
  ASSERT_EQ(summaries().size(), 1U);
  const Json summary = summaries().at(0);
  EXPECT_EQ(summary["ended"], std::string("limit ") + c.limit);
  EXPECT_EQ(summary["broken_limits"], Json::array({{{"limit", c.limit}, {"seconds", c.seconds}}}));
  if (*c.loosen != '\0') {
    EXPECT_EQ(summary["loosened"], Json({{c.loosen, 50.0}}));
  }
  // A session that had begun ends with the car's session stop.
  if (!waits_on.empty()) {
    EXPECT_EQ(notified().back(), "8c");
  }
  play(0.3);
  EXPECT_EQ(pilot_states(), c.pilots);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, CarLimitTest,
    ::testing::Values(LimitCase{"CommunicationSetup",
                                [](StationPart& s) { s.listens = false; },
                                "",
                                "communication_setup",
                                20,
                                {1, 0}},
                      LimitCase{"Authorization",
                                [](StationPart& s) { s.grants = false; },
                                "82",
                                "authorization",
                                60,
                                {1, 0}},
                      LimitCase{"ChargeParameter",
                                [](StationPart& s) { s.schedules = false; },
                                "84",
                                "charge_parameter",
                                60,
                                {1, 0}},
                      LimitCase{"CableCheck",
                                [](StationPart& s) { s.ends_cable_check = false; },
                                "87",
                                "cable_check",
                                40,
                                {1, 2, 1, 0}},
                      LimitCase{"CableCheckDin",
                                [](StationPart& s) { s.ends_cable_check = false; },
                                "87",
                                "cable_check",
                                38,
                                {1, 2, 1, 0},
                                "DIN"},
                      LimitCase{"CableCheckLoosened",
                                [](StationPart& s) { s.ends_cable_check = false; },
                                "87",
                                "cable_check",
                                50,
                                {1, 2, 1, 0},
                                "ISO",
                                "cable_check"},
                      LimitCase{"PreCharge",
                                [](StationPart& s) {
                                  s.deliver = [](double, double) { return std::pair(0.0, 0.0); };
                                },
                                "88",
                                "pre_charge",
                                7,
                                {1, 2, 1, 0}},
                      LimitCase{"StartCharging",
                                [](StationPart& s) { s.starts = false; },
                                "89",
                                "power_delivery",
                                5,
                                {1, 2, 1, 0}},
                      LimitCase{"StopCharging",
                                [](StationPart& s) { s.stops = false; },
                                "stop",
                                "power_delivery",
                                5,
                                {1, 2, 1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CarRig, AuthorisationRequestsRepeatWithTheTimeLeftUntilTheLimit) {
  load(base_scenario());
  station.grants = false;
  play(70);
  const std::vector<ModuleFrame> asked = notifications(0x82);
  ASSERT_GE(asked.size(), 59U);
  EXPECT_LE(asked.size(), 61U);
  EXPECT_EQ(asked.front().payload, hex("0000003c"));  // 60 s
  EXPECT_EQ(asked.back().payload, hex("00000001"));
  EXPECT_EQ(summaries().at(0)["ended"], "limit authorization");
}

// --- what the car asks for ---

struct DemandCase {
  const char* name;
  double max_voltage, max_current, max_power;  // the station's offer
  Json patch;                                  // merged into the base scenario
  std::pair<double, double> targets;
};

class CarDemandTest : public CarRig, public ::testing::WithParamInterface<DemandCase> {};

TEST_P(CarDemandTest, HonoursTheStationsOfferUnlessItIgnoresIt) {
  const DemandCase& c = GetParam();
  Json scenario = base_scenario();
  scenario["battery"]["capacity_wh"] = 100000;
  scenario.merge_patch(c.patch);
  station.max_voltage = c.max_voltage;
  station.max_current = c.max_current;
  station.max_power = c.max_power;
  // The station delivers what it is asked for, so that the car's judgement is not in the way.
  station.deliver = [](double volts, double amperes) { return std::pair(volts, amperes); };
  load(scenario);
  ASSERT_TRUE(play_until([&] { return !notifications(0x89).empty(); }));
  play(1);
  EXPECT_EQ(targets(), c.targets);
}

INSTANTIATE_TEST_SUITE_P(
    Offers, CarDemandTest,
    ::testing::Values(
        DemandCase{"ByPower", 1000, 133, 16000, Json::object(), {400, 40}},
        DemandCase{"ByCurrent", 1000, 30, 50000, Json::object(), {400, 30}},
        DemandCase{"ByItsOwnDemand", 1000, 133, 50000, {{"current_demand", 20}}, {400, 20}},
        DemandCase{
            "ByItsOwnPower", 1000, 133, 50000, {{"limits", {{"max_power", 10000}}}}, {400, 25}},
        DemandCase{"ByVoltage", 380, 133, 19000, Json::object(), {380, 50}},
        DemandCase{"IgnoringTheOffer", 1000, 30, 16000, {{"ignores_offer", true}}, {400, 100}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- what the car judges ---

struct DeliveryCase {
  const char* name;
  // From the car's targets, once in current demand (the car asks 40 A at 400 V of the station's
  // 16 kW, or 100 A when it ignores the offer).
  std::function<std::pair<double, double>(double, double)> deliver;
  const char* bound;  // "" when the delivery is within what the car allows
  double above_current;
  bool ignores_offer = false;
  double max_current = 133;  // the station's offer
  double max_power = 16000;
};

class CarDeliveryTest : public CarRig, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(CarDeliveryTest, JudgesEveryPresentValueAgainstItsRequestAndTheOffer) {
  const DeliveryCase& c = GetParam();
  Json scenario = base_scenario();
  scenario["battery"]["capacity_wh"] = 100000;
  scenario["stop"] = {{"at", "duration"}, {"seconds", 3}};
  scenario["ignores_offer"] = c.ignores_offer;
  station.max_current = c.max_current;
  station.max_power = c.max_power;
  load(scenario);
  bool charging = false;
  station.deliver = [&](double volts, double amperes) {
    return charging ? c.deliver(volts, amperes)
                    : std::pair(volts, std::min({amperes, c.max_current, c.max_power / volts}));
  };
  ASSERT_TRUE(play_until([&] { return !notifications(0x89).empty(); }));
  play(0.3);
  charging = true;
  ASSERT_TRUE(play_until([&] { return !summaries().empty(); }));
  const Json summary = summaries().at(0);
  if (*c.bound == '\0') {
    EXPECT_EQ(summary["ended"], "duration") << summary.dump();
    EXPECT_EQ(summary["broken_limits"], Json::array());
  } else {
    EXPECT_EQ(summary["ended"], "overshoot") << summary.dump();
    ASSERT_EQ(summary["broken_limits"].size(), 1U) << summary.dump();
    EXPECT_EQ(summary["broken_limits"][0]["limit"], "overshoot");
    EXPECT_EQ(summary["broken_limits"][0]["bound"], c.bound) << summary.dump();
    // The car told the station in its DC parameters (not ready, its error), then asked to stop.
    const std::vector<std::string> seen = notified();
    const auto stop = std::find(seen.begin(), seen.end(), "8a");
    ASSERT_NE(stop, seen.end());
    EXPECT_EQ(*(stop - 1), "85");
    const Bytes told = notifications(0x85).back().payload;
    EXPECT_EQ(told.at(10), 0x00);
    EXPECT_EQ(told.at(11), std::string(c.bound).find("voltage") != std::string::npos ? 6 : 5);
  }
  EXPECT_DOUBLE_EQ(summary["largest_above_demand"]["current"].get<double>(), c.above_current);
}

INSTANTIATE_TEST_SUITE_P(
    Deliveries, CarDeliveryTest,
    ::testing::Values(
        DeliveryCase{"WithinTheTolerance", [](double v, double i) { return std::pair(v, i + 2.5); },
                     "", 2.5},
        DeliveryCase{"AboveTheRequest", [](double v, double i) { return std::pair(v, i + 3); },
                     "current", 3},
        DeliveryCase{"AboveTheTargetVoltage",
                     [](double v, double i) { return std::pair(v + 11, i); }, "voltage", 0},
        // The car asks 100 A; 16 kW at 400 V are 40 A, and 45 A lie above them.
        DeliveryCase{"AboveTheOfferedPower", [](double v, double) { return std::pair(v, 45.0); },
                     "offered_power", 0, true},
        // The car asks 100 A; the station offers 30 A, and 40 A lie above them.
        DeliveryCase{"AboveTheOfferedCurrent", [](double v, double) { return std::pair(v, 40.0); },
                     "offered_current", 0, true, 30, 50000}),
    [](const auto& info) { return std::string(info.param.name); });

// The station lowers its offer, the car its request; the station has a second to follow.
class CarFollowTest : public CarRig, public ::testing::WithParamInterface<double> {};

TEST_P(CarFollowTest, AStationThatFollowsALowerOfferWithinASecondIsNoOvershoot) {
  const double follow_s = GetParam();
  Json scenario = base_scenario();
  scenario["battery"]["capacity_wh"] = 100000;
  scenario["stop"] = {{"at", "duration"}, {"seconds", 4}};
  load(scenario);
  double lowered_at = -1;
  station.deliver = [&](double volts, double amperes) {
    const bool late = lowered_at >= 0 && now() < lowered_at + follow_s;
    return std::pair(volts, late ? 40.0 : amperes);
  };
  ASSERT_TRUE(play_until([&] { return targets().second == 40; }));
  play(0.5);
  station.max_power = 8000;  // 20 A at 400 V
  lowered_at = now();
  ASSERT_TRUE(play_until([&] { return !summaries().empty(); }));
  const Json summary = summaries().at(0);
  EXPECT_EQ(summary["ended"], follow_s < 1 ? "duration" : "overshoot") << summary.dump();
}

INSTANTIATE_TEST_SUITE_P(Follows, CarFollowTest, ::testing::Values(0.8, 1.3));

TEST_F(CarRig, PreChargeAsksToStartOnlyOnceTheVoltageIsWithinTheWindow) {
  load(base_scenario());
  double volts = 380;
  station.deliver = [&](double, double amperes) { return std::pair(volts, amperes); };
  ASSERT_TRUE(play_until([&] { return !notifications(0x88).empty(); }));
  play(2);
  EXPECT_TRUE(notifications(0x89).empty());  // 20 V below the target
  volts = 391;
  play(0.2);
  EXPECT_EQ(notifications(0x89).size(), 1U);
}

// --- the module's own limits ---

TEST_F(CarRig, TheModuleEndsTheSessionWhenTheStationsUpdatesStop) {
  Json scenario = base_scenario();
  scenario["battery"]["capacity_wh"] = 100000;
  load(scenario);
  ASSERT_TRUE(play_until([&] { return !notifications(0x89).empty(); }));
  play(1);
  station.updates = false;
  const double stopped_at = now();
  ASSERT_TRUE(play_until([&] { return !summaries().empty(); }));
  EXPECT_NEAR(now() - stopped_at, 0.5, 0.06);
  const Json summary = summaries().at(0);
  EXPECT_EQ(summary["ended"], "limit dc_update");
  EXPECT_EQ(summary["broken_limits"], Json::array({{{"limit", "dc_update"}, {"seconds", 0.5}}}));
  const std::vector<std::string> seen = notified();
  EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()),
            (std::vector<std::string>{"8e", "8c"}));
  EXPECT_EQ(notifications(0x8E).back().payload, hex("17"));
}

TEST_F(CarRig, ASilentCarIsEndedByTheModuleAfterItsSequenceLimitThenUnplugs) {
  Json scenario = base_scenario();
  scenario["battery"]["capacity_wh"] = 100000;
  scenario["faults"] = {{{"phase", "current_demand"}, {"kind", "silent"}, {"after_s", 1}}};
  load(scenario);
  ASSERT_TRUE(play_until([&] { return !summaries().empty(); }));
  EXPECT_EQ(summaries().at(0)["ended"], "fault silent");
  const double silent_at = now();
  const std::size_t demands = notifications(0x85).size();
  play(59.9);
  EXPECT_EQ(notifications(0x85).size(), demands);  // nothing more from the car
  EXPECT_TRUE(notifications(0x8C).empty());
  play(0.2);
  ASSERT_EQ(notifications(0x8C).size(), 1U);  // the module's end of the session
  EXPECT_NEAR(notifications(0x8C).at(0).at - silent_at, 60, 0.02);
  EXPECT_EQ(pilot_states().back(), 2);
  play(0.3);
  EXPECT_EQ(pilot_states().back(), 0);  // unplugged after its unplug time
}

struct SlowCase {
  const char* phase;
  double seconds;
  const char* then;  // the notification the slow step sends
  const char* ended;
};

class CarSlowTest : public CarRig, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(CarSlowTest, ASlowStepTakesItsTimeAndTheModuleAllowsItItsSequenceLimit) {
  const SlowCase& c = GetParam();
  Json scenario = base_scenario();
  scenario["faults"] = {{{"phase", c.phase}, {"kind", "slow"}, {"seconds", c.seconds}}};
  load(scenario);
  ASSERT_TRUE(play_until([&] { return !summaries().empty(); }, 200));
  const Json summary = summaries().at(0);
  EXPECT_EQ(summary["ended"], c.ended) << summary.dump();
  if (std::string(c.ended) == "target_soc") {
    EXPECT_EQ(summary["broken_limits"], Json::array());
    const std::uint8_t then = static_cast<std::uint8_t>(std::stoi(c.then, nullptr, 16));
    const std::string phase = c.phase;
    const std::uint8_t before = phase == "authorization" ? 0x82
                                : phase == "schedules"   ? 0x84
                                                         : 0x87;
    // The step came that long after the station's answer to the car's request.
    EXPECT_NEAR(notifications(then).at(0).at - notifications(before).at(0).at, c.seconds, 0.05);
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, CarSlowTest,
                         ::testing::Values(SlowCase{"cable_check", 38, "88", "target_soc"},
                                           SlowCase{"authorization", 30, "83", "target_soc"},
                                           SlowCase{"schedules", 59, "87", "target_soc"},
                                           SlowCase{"cable_check", 61, "88", "limit sequence"}),
                         [](const auto& info) {
                           return std::string(info.param.phase) +
                                  std::to_string(static_cast<int>(info.param.seconds));
                         });

// --- the scenario's module knobs ---

TEST_F(CarRig, TheScenariosModuleKnobsApplyAndABadOneIsRefusedWithNoneTaken) {
  Json scenario = base_scenario();
  scenario["module"] = {{"answers", {"0x27 0x6e silent", "0x27 0x6f mumble"}}};
  try {
    control({"car", "scenario", "/nonexistent"});  // the file's refusal names it
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent"), std::string::npos) << e.what();
  }
  EXPECT_THROW(load(scenario), std::invalid_argument);
  EXPECT_EQ(control({"car", "state"}), "none");
  request(0x27, 0x6F, {});  // not even the good first knob was taken
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back().sub_id, 0x6F);

  scenario["module"] = {{"firmware_version", "V09_09_09"}, {"answers", {"0x27 0x6b raw 04"}}};
  load(scenario);
  request(0x10, 0x41, {});
  EXPECT_EQ(answers.back().payload, hex("00 09 5630395f30395f3039"));  // "V09_09_09"
  request(0x27, 0x6B, hex("00"));
  EXPECT_EQ(answers.back().payload, hex("04"));
  play(0.01);
  EXPECT_EQ(control({"car", "state"}), "session 1 phase slac plugged 1");
}

// --- the station's stops ---

struct StopCase {
  const char* name;
  std::function<void(CarRig&)> stop;
  const char* ended;
};

class CarStopTest : public CarRig, public ::testing::WithParamInterface<StopCase> {};

TEST_P(CarStopTest, StopsOnTheStationsSignalWithTheWholeStopSequence) {
  Json scenario = base_scenario();
  scenario["battery"]["capacity_wh"] = 100000;  // far from the target
  load(scenario);
  ASSERT_TRUE(play_until([&] { return notifications(0x85).size() > 15; }));
  GetParam().stop(*this);
  ASSERT_TRUE(play_until([&] { return !summaries().empty(); }));
  EXPECT_EQ(summaries().at(0)["ended"], GetParam().ended);
  EXPECT_EQ(summaries().at(0)["broken_limits"], Json::array());
  const std::vector<std::string> seen = notified();
  EXPECT_EQ(std::vector<std::string>(seen.end() - 3, seen.end()),
            (std::vector<std::string>{"8a", "8b", "8c"}));
}

INSTANTIATE_TEST_SUITE_P(
    Stops, CarStopTest,
    ::testing::Values(
        StopCase{"Shutdown", [](CarRig& r) { r.station.status = 2; }, "status_shutdown"},
        StopCase{"EmergencyShutdown", [](CarRig& r) { r.station.status = 5; },
                 "status_emergency_shutdown"},
        StopCase{"Notification", [](CarRig& r) { r.request(0x27, 0x75, hex("00 0014")); },
                 "station_notification"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- two sessions ---

TEST_F(CarRig, RunsItsSessionsBackToBackWithTheBatteryCarriedOverAndAnIdEach) {
  Json scenario = base_scenario();
  scenario["sessions"] = 2;
  scenario["pause_s"] = 0.2;
  scenario["battery"]["target_soc"] = 60;
  load(scenario);
  ASSERT_TRUE(play_until([&] { return summaries().size() == 2; }));
  const Json first = summaries().at(0);
  const Json second = summaries().at(1);
  EXPECT_EQ(first["ended"], "target_soc");
  EXPECT_EQ(second["ended"], "target_soc");
  EXPECT_NE(first["session_id"], second["session_id"]);
  // The second starts where the first left the battery, already at its target.
  EXPECT_EQ(second["first_soc"], first["last_soc"]);
  play(1);
  EXPECT_EQ(pilot_states(), (std::vector<int>{1, 2, 1, 0, 1, 2, 1, 0}));
}

// --- the scenario's faults ---

struct FaultCase {
  const char* name;
  std::string patch;  // merged into the base scenario
  const char* ended;
  std::vector<std::string> sent;      // notifications the car sends
  std::vector<std::string> not_sent;  // and those it does not
  std::vector<int> pilots;            // pilot states reported, in order
  // A check of the car's notifications, for faults that change one of them.
  std::function<void(CarRig&)> check = nullptr;
};

class CarFaultTest : public CarRig, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CarFaultTest, ShowsTheFaultAsPromised) {
  const FaultCase& c = GetParam();
  Json scenario = base_scenario();
  scenario.merge_patch(toolbox::parse_json(c.patch));
  load(scenario);
  ASSERT_TRUE(play_until([&] { return !summaries().empty(); }));
  play(1);
  EXPECT_EQ(summaries().at(0)["ended"], c.ended);
  const std::vector<std::string> seen = notified();
  for (const std::string& sub : c.sent) {
    EXPECT_TRUE(std::count(seen.begin(), seen.end(), sub) > 0) << sub;
  }
  for (const std::string& sub : c.not_sent) {
    EXPECT_EQ(std::count(seen.begin(), seen.end(), sub), 0) << sub;
  }
  EXPECT_EQ(pilot_states(), c.pilots);
  if (c.check) {
    c.check(*this);
  }
}

// How many of the car's DC parameters carry that payload length, and that target current.
int dc_of_length(CarRig& rig, std::size_t length) {
  int found = 0;
  for (const ModuleFrame& frame : rig.notifications(0x85)) {
    found += frame.payload.size() == length ? 1 : 0;
  }
  return found;
}

int dc_with_target_current(CarRig& rig, double amperes) {
  int found = 0;
  for (const ModuleFrame& frame : rig.notifications(0x85)) {
    found += frame.payload.size() >= 19 && read_physical(frame.payload, 16).value() == amperes;
  }
  return found;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CarFaultTest,
    ::testing::Values(
        FaultCase{"SlacFailure",
                  R"({"faults": [{"phase": "slac", "kind": "slac_failure"}]})",
                  "slac_failure",
                  {},
                  {"80"},
                  {1, 0}},
        FaultCase{"SessionError12",
                  R"({"faults": [{"phase": "authorization", "kind": "session_error",
                      "code": 12}]})",
                  "fault session_error",
                  {"80", "8e", "8c"},
                  {"83"},
                  {1, 0},
                  [](CarRig& r) { EXPECT_EQ(r.notifications(0x8E).at(0).payload, hex("0c")); }},
        FaultCase{"EarlySessionStop",
                  R"({"faults": [{"phase": "current_demand", "kind": "session_stop",
                      "closure_type": 1}]})",
                  "fault session_stop",
                  {"89", "8c"},
                  {"8a"},
                  {1, 2, 0},
                  [](CarRig& r) { EXPECT_EQ(r.notifications(0x8C).at(0).payload, hex("01")); }},
        FaultCase{"PilotEDuringCurrentDemand",
                  R"({"battery": {"capacity_wh": 100000}, "faults": [{"phase": "current_demand",
                      "kind": "pilot", "state": "E", "after_s": 0.3}]})",
                  "fault pilot",
                  {"89"},
                  {"8a"},
                  {1, 2, 4, 0}},
        FaultCase{"Unplug",
                  R"({"faults": [{"phase": "cable_check", "kind": "unplug"}]})",
                  "fault unplug",
                  {"84"},
                  {"87", "8c"},
                  {1, 2, 0}},
        FaultCase{"NoCableCheckRequest",
                  R"({"faults": [{"phase": "cable_check", "kind": "no_cable_check"}]})",
                  "fault no_cable_check",
                  {"84"},
                  {"87"},
                  {1, 2, 0}},
        FaultCase{"Mode4",
                  R"({"faults": [{"phase": "mode", "kind": "unoffered_mode", "mode": 4}]})",
                  "target_soc",
                  {"83"},
                  {},
                  {1, 2, 1, 0},
                  // ISO's mode selection: departure time, energy request, maximum voltage,
                  // minimum and maximum current, maximum power, then the mode.
                  [](CarRig& r) { EXPECT_EQ(r.notifications(0x83).at(0).payload.at(23), 4); }},
        FaultCase{"NegativeTarget",
                  R"({"faults": [{"phase": "current_demand", "kind": "negative_target"}]})",
                  "target_soc",
                  {"8a", "8c"},
                  {},
                  {1, 2, 1, 0},
                  [](CarRig& r) { EXPECT_EQ(dc_with_target_current(r, -1), 1); }},
        FaultCase{"Malformed85",
                  R"({"faults": [{"phase": "pre_charge", "kind": "malformed", "sub_id": 133}]})",
                  "target_soc",
                  {"8a", "8c"},
                  {},
                  {1, 2, 1, 0},
                  // ISO's DC parameters are 27 bytes; the malformed one lacks its last.
                  [](CarRig& r) { EXPECT_EQ(dc_of_length(r, 26), 1); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dcf::sim::testing
