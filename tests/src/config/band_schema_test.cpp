#include <gtest/gtest.h>

#include <string>

#include "src/config/property_tables.hpp"
#include "src/config/schemas.hpp"
#include "tests/src/config/schema_outcome.hpp"

namespace dcf::morlan::config {
namespace {

using testing::expect_dumps;
using testing::expect_loads;
using testing::outcome;

const char* const DEFAULT_CP_RANGE =
    R"({"A": {"min": 11, "max": 14}, "B": {"min": 7, "max": 11}, "C": {"min": 5, "max": 7},
        "D": {"min": 2, "max": 5}, "E": {"min": -2, "max": 2}, "F": {"min": -14, "max": 2}})";

// The default table with one state's band replaced (or removed when `band` is empty).
Json cp_range_with(const char* state, const char* band) {
  Json table = Json::parse(DEFAULT_CP_RANGE);
  if (*band == '\0') {
    table.erase(state);
  } else {
    table[state] = Json::parse(band);
  }
  return Json{{"cp_range", table}};
}

TEST(ControlPilotRangeSchema, TheDefaultLoadsAndKeepsItsBandsUnderTheProperty) {
  const Json loaded =
      ControlPilotRangeSchema().load(Json{{"cp_range", Json::parse(DEFAULT_CP_RANGE)}});
  // Kept under the property's name, so that an outside write stores the bands it was given.
  EXPECT_EQ(toolbox::dump_json(loaded),
            R"({"cp_range": {"A": {"min": 11.0, "max": 14.0}, "B": {"min": 7.0, "max": 11.0}, )"
            R"("C": {"min": 5.0, "max": 7.0}, "D": {"min": 2.0, "max": 5.0}, )"
            R"("E": {"min": -2.0, "max": 2.0}, "F": {"min": -14.0, "max": 2.0}}})");

  const auto bands = convert_keys_to_enum(loaded["cp_range"]);
  ASSERT_EQ(bands.size(), 6u);
  EXPECT_EQ(bands.at(utils::ControlPilotState::A), Json::parse(R"({"min": 11.0, "max": 14.0})"));
  EXPECT_EQ(bands.at(utils::ControlPilotState::F), Json::parse(R"({"min": -14.0, "max": 2.0})"));
  EXPECT_THROW(convert_keys_to_enum(Json::parse(R"({"G": {}})")), dcf::KeyError);

  // The stored default is the same table.
  EXPECT_EQ(toolbox::parse_json(make_cfg({})["BASIC"]["cp_range"]["default"].get<std::string>()),
            Json::parse(DEFAULT_CP_RANGE));
}

TEST(ControlPilotRangeSchema, ShapeAndRangeRules) {
  const char* min_max = R"(["'min' must be less than 'max'"])";
  struct Row {
    Json input;
    std::string expected;
  };
  const Row rows[] = {
      // Bands are not compared with each other: gaps, shared bounds and equal bands load.
      {cp_range_with("C", R"({"min": 5.5, "max": 7})"), ""},
      {cp_range_with("B", R"({"min": 2, "max": 5})"), ""},
      {cp_range_with("E", R"({"min": 2, "max": 2})"),
       R"({"cp_range": {"E": {"_schema": )" + std::string(min_max) + "}}}"},
      {[] {
         Json both = cp_range_with("C", R"({"min": 7, "max": 5})");
         both["cp_range"]["A"] = Json::parse(R"({"min": 14, "max": 11})");
         return both;
       }(),
       R"({"cp_range": {"A": {"_schema": )" + std::string(min_max) + R"(}, "C": {"_schema": )" +
           min_max + "}}}"},
      {cp_range_with("D", ""), R"({"cp_range": {"D": ["Missing data for required field."]}})"},
      {cp_range_with("G", R"({"min": 20, "max": 30})"),
       R"({"cp_range": {"G": ["Unknown field."]}})"},
      {cp_range_with("A", R"({"min": 11, "max": 14, "mid": 12})"),
       R"({"cp_range": {"A": {"mid": ["Unknown field."]}}})"},
      {cp_range_with("A", R"({"min": "low", "max": 14})"),
       R"({"cp_range": {"A": {"min": ["Not a valid number."]}}})"},
      {Json{{"cp_range", nullptr}}, R"({"cp_range": ["Field may not be null."]})"},
  };
  for (const auto& row : rows) {
    const Json got = outcome(ControlPilotRangeSchema(), row.input);
    if (row.expected.empty()) {
      EXPECT_FALSE(got.contains("!")) << row.input;
    } else {
      const Json expected{{"!", Json::parse(row.expected)}};
      EXPECT_EQ(got, expected) << row.input;
    }
  }
  const Json empty = outcome(ControlPilotRangeSchema(), Json{{"cp_range", Json::object()}});
  EXPECT_EQ(empty["!"]["cp_range"].size(), 6u);
}

TEST(ControlPilotRangeSchema, DumpsBoundsAsFractions) {
  expect_dumps(ControlPilotRangeSchema(), {{R"({"cp_range": {"A": {"min": 11, "max": 14}}})",
                                            R"({"cp_range": {"A": {"min": 11.0, "max": 14.0}}})"}});
}

TEST(ContiguityCheck, OnTheStateTableItself) {
  const auto check = [](const Json& table) -> std::string {
    try {
      validate_no_gaps_or_overlaps(table);
      return "";
    } catch (const schema::ValidationError& e) {
      return e.what();
    }
  };
  Json table = Json::parse(DEFAULT_CP_RANGE);
  EXPECT_EQ(check(table), "Overlap between F and E");
  table["F"] = Json::parse(R"({"min": -14, "max": -2})");
  EXPECT_EQ(check(table), "");
  table["C"] = Json::parse(R"({"min": 5.5, "max": 7})");
  EXPECT_EQ(check(table), "Gap between D and C");
  // Equal minimum: the smaller maximum first; equal bands: the smaller name first.
  EXPECT_EQ(check(Json::parse(R"({"X": {"min": 0, "max": 5}, "Y": {"min": 0, "max": 3}})")),
            "Overlap between Y and X");
  EXPECT_EQ(check(Json::parse(R"({"Y": {"min": 0, "max": 3}, "X": {"min": 0, "max": 3}})")),
            "Overlap between X and Y");
  EXPECT_EQ(check(Json::parse(R"({"only": {"min": 0, "max": 3}, "note": {"min": 1}})")), "");
  // The property record holds no band at its top level.
  EXPECT_EQ(check(Json{{"cp_range", Json::parse(DEFAULT_CP_RANGE)}}), "");
}

TEST(PowerDeratingSchema, BoundsInOrder) {
  const auto derating = [](const char* values) {
    return R"({"power_derating": )" + std::string(values) + "}";
  };
  const auto whole = [](const char* message) {
    return R"({"!": {"power_derating": {"_schema": [")" + std::string(message) + R"("]}}})";
  };
  const std::string powers = whole("min_power cannot be greater than max_power");
  const std::string temps = whole("min_temp cannot be greater than max_temp");
  const std::vector<std::pair<std::string, std::string>> rows = {
      {derating(R"({"min_power": 0, "max_power": 40000, "min_temp": 70, "max_temp": 85})"),
       derating(R"({"min_power": 0.0, "max_power": 40000.0, "min_temp": 70.0, "max_temp": 85.0})")},
      {derating(R"({"min_power": 20000, "max_power": 20000, "min_temp": 80, "max_temp": 80})"),
       derating(
           R"({"min_power": 20000.0, "max_power": 20000.0, "min_temp": 80.0, "max_temp": 80.0})")},
      {derating(R"({"min_power": 0, "max_power": 1, "min_temp": -20, "max_temp": 85})"),
       derating(R"({"min_power": 0.0, "max_power": 1.0, "min_temp": -20.0, "max_temp": 85.0})")},
      {derating(R"({"min_power": 40000, "max_power": 20000, "min_temp": 70, "max_temp": 85})"),
       powers},
      {derating(R"({"min_power": 0, "max_power": 20000, "min_temp": 86, "max_temp": 85})"), temps},
      {derating(R"({"min_power": 50000, "max_power": 40000, "min_temp": 90, "max_temp": 85})"),
       powers},
      {derating(R"({"min_power": -1, "max_power": -5, "min_temp": 70, "max_temp": 85})"),
       R"({"!": {"power_derating": {"min_power": ["Must be greater than or equal to 0."],
                                    "max_power": ["Must be greater than or equal to 0."]}}})"},
      {derating(R"({"min_power": 0, "max_power": 1, "min_temp": 70})"),
       R"({"!": {"power_derating": {"max_temp": ["Missing data for required field."]}}})"},
  };
  for (const auto& [input, expected] : rows) {
    expect_loads(PowerDeratingSchema(), {{input.c_str(), expected.c_str()}});
  }
}

TEST(EvccIdWhitelistSchema, EntriesAndDuplicates) {
  const auto list = [](const char* entries) {
    return R"({"evcc_id_whitelist": [)" + std::string(entries) + "]}";
  };
  const auto entry_error = [](int index, const char* errors) {
    return R"({"!": {"evcc_id_whitelist": {")" + std::to_string(index) + R"(": )" + errors + "}}}";
  };
  const char* pattern = R"({"evcc_id": ["String does not match expected pattern."]})";
  const auto duplicates = [](const char* ids) {
    return R"({"!": {"evcc_id_whitelist": ["Duplicate EVCC IDs found: )" + std::string(ids) +
           R"("]}})";
  };
  const std::vector<std::pair<std::string, std::string>> rows = {
      {list(""), list("")},
      {list(R"({"evcc_id": "0123456789abcdef", "desc": "car"})"),
       list(R"({"evcc_id": "0123456789abcdef", "desc": "car"})")},
      {list(R"({"evcc_id": "0123456789ABCDEF0", "desc": ""})"), entry_error(0, pattern)},
      {list(R"({"evcc_id": "", "desc": ""})"), entry_error(0, pattern)},
      {list(R"({"evcc_id": "0A:1B", "desc": ""})"), entry_error(0, pattern)},
      {list(R"({"evcc_id": "0A 1B", "desc": ""})"), entry_error(0, pattern)},
      {list(R"({"evcc_id": "0G", "desc": ""})"), entry_error(0, pattern)},
      {list(R"({"evcc_id": "0a1B\n", "desc": ""})"), entry_error(0, pattern)},
      {list(R"({"evcc_id": "F", "desc": ""}, {"evcc_id": "aBc", "desc": ""})"),
       list(R"({"evcc_id": "F", "desc": ""}, {"evcc_id": "aBc", "desc": ""})")},
      {list((R"({"evcc_id": "12", "desc": ")" + std::string(256, 'd') + R"("})").c_str()),
       entry_error(0, R"({"desc": ["Longer than maximum length 255."]})")},
      {list(R"({"evcc_id": 12, "desc": ""})"),
       entry_error(0, R"({"evcc_id": ["Not a valid string."]})")},
      {list(R"({"evcc_id": "12"})"),
       entry_error(0, R"({"desc": ["Missing data for required field."]})")},
      {list(R"({"evcc_id": "12", "desc": "", "owner": "x"})"),
       entry_error(0, R"({"owner": ["Unknown field."]})")},
      {list(R"({"evcc_id": "0A1B", "desc": "a"}, {"evcc_id": "0A1B", "desc": "b"})"),
       duplicates("0A1B")},
      {list(R"({"evcc_id": "0A1B", "desc": ""}, {"evcc_id": "0A1B", "desc": ""},
               {"evcc_id": "0A1B", "desc": ""})"),
       duplicates("0A1B")},
      {list(R"({"evcc_id": "BB", "desc": ""}, {"evcc_id": "AA", "desc": ""},
               {"evcc_id": "AA", "desc": ""}, {"evcc_id": "BB", "desc": ""})"),
       duplicates("AA, BB")},
      {list(R"({"evcc_id": "0A1B", "desc": ""}, {"evcc_id": "0a1b", "desc": ""})"),
       list(R"({"evcc_id": "0A1B", "desc": ""}, {"evcc_id": "0a1b", "desc": ""})")},
      // The duplicate rule runs only once every entry loaded.
      {list(R"({"evcc_id": "AA", "desc": ""}, {"evcc_id": "AA", "desc": ""},
               {"evcc_id": "X", "desc": ""})"),
       entry_error(2, pattern)},
      {list("null"), entry_error(0, R"(["Field may not be null."])")},
      {R"({"evcc_id_whitelist": null})",
       R"({"!": {"evcc_id_whitelist": ["Field may not be null."]}})"},
      {R"({})", R"({"!": {"evcc_id_whitelist": ["Missing data for required field."]}})"},
  };
  for (const auto& [input, expected] : rows) {
    expect_loads(EvccIdWhitelistSchema(), {{input.c_str(), expected.c_str()}});
  }
}

TEST(SingleValueSchemas, Limits) {
  const char* soc =
      R"({"!": {"max_soc": ["Must be greater than or equal to 1 and less than or equal to 100."]}})";
  expect_loads(MaxSocSchema(),
               {
                   {R"({"max_soc": 1})", R"({"max_soc": 1})"},
                   {R"({"max_soc": 100})", R"({"max_soc": 100})"},
                   {R"({"max_soc": 0})", soc},
                   {R"({"max_soc": 101})", soc},
                   {R"({"max_soc": null})", R"({"!": {"max_soc": ["Field may not be null."]}})"},
                   {R"({})", R"({"!": {"max_soc": ["Missing data for required field."]}})"},
               });
  const char* gain =
      R"({"!": {"antenna_gain": ["Must be greater than or equal to 0 and less than or equal to 7."]}})";
  expect_loads(AntennaGainSchema(),
               {
                   {R"({"antenna_gain": null})", R"({"antenna_gain": null})"},
                   {R"({"antenna_gain": 0})", R"({"antenna_gain": 0})"},
                   {R"({"antenna_gain": 7})", R"({"antenna_gain": 7})"},
                   {R"({"antenna_gain": -1})", gain},
                   {R"({"antenna_gain": 8})", gain},
                   {R"({})", R"({"!": {"antenna_gain": ["Missing data for required field."]}})"},
               });
  expect_loads(
      WifiDisabledSchema(),
      {
          {R"({"wifi_disabled": true})", R"({"wifi_disabled": true})"},
          {R"({"wifi_disabled": false})", R"({"wifi_disabled": false})"},
          {R"({"wifi_disabled": null})", R"({"!": {"wifi_disabled": ["Field may not be null."]}})"},
          {R"({})", R"({"!": {"wifi_disabled": ["Missing data for required field."]}})"},
      });
}

}  // namespace
}  // namespace dcf::morlan::config
