#include <gtest/gtest.h>

#include <string>

#include "src/config/schemas.hpp"
#include "tests/src/config/schema_outcome.hpp"

namespace dcf::morlan::config {
namespace {

using testing::expect_dumps;
using testing::expect_loads;
using testing::outcome;

// A weekday schedule of one band, with `band` spliced in as the band's members.
std::string one_band(const std::string& band) {
  return R"({"powerweekday": {"tram": [{)" + band + R"(}]}})";
}

constexpr const char* NULL_PHASES = R"("intensity": {"L1": null, "L2": null, "L3": null})";

TEST(PowerWeekSchema, LoadsBandsInHectowattsAsWatts) {
  const std::string base = R"("hourStart": 8, "hourEnd": 14, "charge_fv_mode": 0)";
  struct Row {
    const char* power;
    const char* watts;
  };
  // The product of a fraction is formed in double precision and then cut toward zero.
  for (const Row& row :
       {Row{"74", "7400"}, Row{"74.5", "7450"}, Row{"74.567", "7456"}, Row{"1.15", "114"},
        Row{"2.3", "229"}, Row{"0.29", "28"}, Row{"0.004", "0"}, Row{"0", "0"}}) {
    const Json loaded =
        PowerWeekDaySchema().load(Json::parse(one_band(base + R"(, "power": )" + row.power)));
    const Json& band = loaded["powerweekday"]["tram"][0];
    EXPECT_EQ(toolbox::dump_json(band["power"]), row.watts) << row.power;
  }
}

TEST(PowerWeekSchema, BandRules) {
  const std::string ok = R"("hourStart": 8, "hourEnd": 14, "power": 74, "charge_fv_mode": 1)";
  const auto band_error = [](const char* errors) {
    return R"({"!": {"powerweekday": {"tram": {"0": )" + std::string(errors) + "}}}}";
  };
  struct Row {
    std::string input;
    std::string expected;
  };
  const Row rows[] = {
      // A band without intensity, or with an empty one, gets the three phases null.
      {one_band(ok),
       R"({"powerweekday": {"tram": [{"hourStart": 8, "hourEnd": 14, "power": 7400, )" +
           std::string(NULL_PHASES) + R"(, "charge_fv_mode": 1}]}})"},
      {one_band(ok + R"(, "intensity": {})"),
       R"({"powerweekday": {"tram": [{"hourStart": 8, "hourEnd": 14, "power": 7400, )" +
           std::string(NULL_PHASES) + R"(, "charge_fv_mode": 1}]}})"},
      {one_band(ok + R"(, "intensity": {"L1": 16})"),
       R"({"powerweekday": {"tram": [{"hourStart": 8, "hourEnd": 14, "power": 7400, )"
       R"("intensity": {"L1": 16.0, "L2": null, "L3": null}, "charge_fv_mode": 1}]}})"},
      {one_band(ok + R"(, "intensity": {"L1": 6, "L2": 6.0, "L3": null})"),
       R"({"powerweekday": {"tram": [{"hourStart": 8, "hourEnd": 14, "power": 7400, )"
       R"("intensity": {"L1": 6.0, "L2": 6.0, "L3": null}, "charge_fv_mode": 1}]}})"},
      {one_band(ok + R"(, "intensity": {"L1": 5.9})"),
       band_error(R"({"intensity": {"L1": ["Must be greater than or equal to 6."]}})")},
      {one_band(ok + R"(, "intensity": null)"),
       band_error(R"({"intensity": ["Field may not be null."]})")},
      {one_band(ok + R"(, "intensity": {"L4": 10})"),
       band_error(R"({"intensity": {"L4": ["Unknown field."]}})")},
      {one_band(ok + R"(, "extra": 1)"), band_error(R"({"extra": ["Unknown field."]})")},
      // Hours: 0 to 24, with no relation between start and end.
      {one_band(R"("hourStart": 24, "hourEnd": 0, "power": 1, "charge_fv_mode": 3)"),
       R"({"powerweekday": {"tram": [{"hourStart": 24, "hourEnd": 0, "power": 100, )" +
           std::string(NULL_PHASES) + R"(, "charge_fv_mode": 3}]}})"},
      {one_band(R"("hourStart": -1, "hourEnd": 25, "power": 1, "charge_fv_mode": 3)"),
       band_error(
           R"({"hourStart": ["Must be greater than or equal to 0 and less than or equal to 24."],
                      "hourEnd": ["Must be greater than or equal to 0 and less than or equal to 24."]})")},
      // Power: the range applies to watts; only numbers convert.
      {one_band(R"("hourStart": 1, "hourEnd": 2, "power": -1, "charge_fv_mode": 0)"),
       band_error(R"({"power": ["Must be greater than or equal to 0."]})")},
      {one_band(R"("hourStart": 1, "hourEnd": 2, "power": null, "charge_fv_mode": 0)"),
       band_error(R"({"power": ["Field may not be null."]})")},
      {one_band(R"("hourStart": 1, "hourEnd": 2, "power": "74", "charge_fv_mode": 0)"),
       band_error(R"({"power": ["Not a valid integer."]})")},
      {one_band(R"("hourStart": 1, "hourEnd": 2, "power": true, "charge_fv_mode": 0)"),
       band_error(R"({"power": ["Not a valid integer."]})")},
      // Every fault of a band is reported, the power's among them.
      {one_band(R"("hourStart": 25, "power": "74", "intensity": {"L1": 1}, "charge_fv_mode": 9)"),
       band_error(
           R"({"hourStart": ["Must be greater than or equal to 0 and less than or equal to 24."],
               "hourEnd": ["Missing data for required field."],
               "power": ["Not a valid integer."],
               "intensity": {"L1": ["Must be greater than or equal to 6."]},
               "charge_fv_mode": ["'charge_fv_mode' must be one of 0, 1, 2, 3"]})")},
      {one_band(R"("hourStart": 1, "hourEnd": 2, "power": 92233720368547759, "charge_fv_mode": 0)"),
       band_error(R"({"power": ["Number too large."]})")},
      {one_band(R"("hourStart": 1, "hourEnd": 2, "charge_fv_mode": 0)"),
       band_error(R"({"power": ["Missing data for required field."]})")},
      // PV mode.
      {one_band(R"("hourStart": 1, "hourEnd": 2, "power": 1, "charge_fv_mode": 7)"),
       band_error(R"({"charge_fv_mode": ["'charge_fv_mode' must be one of 0, 1, 2, 3"]})")},
      {one_band(R"("hourStart": 1, "hourEnd": 2, "power": 1)"),
       band_error(R"({"charge_fv_mode": ["Missing data for required field."]})")},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(toolbox::dump_json(outcome(PowerWeekDaySchema(), Json::parse(row.input))),
              toolbox::dump_json(Json::parse(row.expected)))
        << row.input;
  }
}

TEST(PowerWeekSchema, ScheduleRules) {
  for (bool external : {true, false}) {
    expect_loads(
        PowerWeekDaySchema(external),
        {
            {R"({"powerweekday": {"tram": [], "type": 0}})",
             R"({"powerweekday": {"tram": [], "type": 0}})"},
            {R"({"powerweekday": {"tram": [], "type": 7}})",
             R"({"powerweekday": {"tram": [], "type": 7}})"},
            {R"({"powerweekday": {"tram": []}})", R"({"powerweekday": {"tram": []}})"},
            {R"({"powerweekday": {"type": 0}})",
             R"({"!": {"powerweekday": {"tram": ["Missing data for required field."]}}})"},
            {R"({"powerweekday": {"tram": null}})",
             R"({"!": {"powerweekday": {"tram": ["Field may not be null."]}}})"},
            {R"({"powerweekday": {"tram": [null]}})",
             R"({"!": {"powerweekday": {"tram": {"0": ["Field may not be null."]}}}})"},
            {R"({"powerweekday": null})", R"({"!": {"powerweekday": ["Field may not be null."]}})"},
        });
    expect_loads(PowerWeekEndSchema(external), {{R"({"powerweekend": {"tram": [], "type": 1}})",
                                                 R"({"powerweekend": {"tram": [], "type": 1}})"}});
  }
  // Two overlapping bands are accepted.
  const Json two = Json::parse(R"({"powerweekday": {"tram": [
      {"hourStart": 8, "hourEnd": 14, "power": 10, "charge_fv_mode": 0},
      {"hourStart": 10, "hourEnd": 12, "power": 20, "charge_fv_mode": 2}]}})");
  EXPECT_EQ(PowerWeekDaySchema().load(two)["powerweekday"]["tram"].size(), 2u);
}

TEST(PowerWeekSchema, DumpsHectowattsAndStampsTheDayType) {
  expect_dumps(PowerWeekDaySchema(), {
                                         {R"({"powerweekday": {"tram": [
                        {"hourStart": 8, "hourEnd": 14, "power": 7400, "charge_fv_mode": 0},
                        {"hourStart": 1, "hourEnd": 2, "power": 7429, "charge_fv_mode": 1,
                         "intensity": {"L1": 16, "L2": null, "L3": null}},
                        {"hourStart": 3, "hourEnd": 4, "power": 0, "charge_fv_mode": 2}],
                      "type": 5}})",
                                          R"({"powerweekday": {"tram": [
                        {"hourStart": 8, "hourEnd": 14, "power": 74.0, "charge_fv_mode": 0},
                        {"hourStart": 1, "hourEnd": 2, "power": 74.29,
                         "intensity": {"L1": 16.0, "L2": null, "L3": null}, "charge_fv_mode": 1},
                        {"hourStart": 3, "hourEnd": 4, "power": 0.0, "charge_fv_mode": 2}],
                      "type": 0}})"},
                                         {R"({"powerweekday": {"tram": [], "type": 1}})",
                                          R"({"powerweekday": {"tram": [], "type": 0}})"},
                                         // Nothing to stamp without a schedule.
                                         {R"({})", R"({})"},
                                     });
  expect_dumps(PowerWeekEndSchema(false), {{R"({"powerweekend": {"tram": []}})",
                                            R"({"powerweekend": {"tram": [], "type": 1}})"}});
}

TEST(PowerWeekSchema, RoundTripOfOneBand) {
  const Json outside = Json::parse(
      R"({"powerweekday": {"tram": [{"hourStart": 8, "hourEnd": 14, "power": 74, "charge_fv_mode": 2}]}})");
  const Json stored = PowerWeekDaySchema().load(outside);
  EXPECT_EQ(stored["powerweekday"]["tram"][0]["power"], 7400);
  EXPECT_FALSE(stored["powerweekday"].contains("type"));
  EXPECT_EQ(toolbox::dump_json(PowerWeekDaySchema().dump(stored)),
            R"({"powerweekday": {"tram": [{"hourStart": 8, "hourEnd": 14, "power": 74.0, )"
            R"("intensity": {"L1": null, "L2": null, "L3": null}, "charge_fv_mode": 2}], )"
            R"("type": 0}})");
}

}  // namespace
}  // namespace dcf::morlan::config
