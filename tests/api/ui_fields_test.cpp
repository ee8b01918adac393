// The set-up tabs' field lists and the functions that turn them into page data and values.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "src/ui_resources/ui_definitions.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/scoped_env.hpp"
#include "toolbox/errors.hpp"
#include "ui_resources/ui_definitions.hpp"

namespace dcf::ui_resources {
namespace {

using webserver::BaseHTMLElement;
using webserver::ConnectorFieldGetter;
using webserver::FieldGetter;
using webserver::LabelField;
using webserver::SliderField;
using webserver::UiField;
namespace morlan = dcf::morlan::ui_resources;

// Keeps the order of the list, so a field that moves changes the golden text just as a changed
// attribute does.
Json dicts(const FieldList& fields) {
  Json out = Json::array();
  for (const UiField& field : fields) {
    out.push_back(webserver::to_dict(field));
  }
  return out;
}

// A file that cannot be opened gives "" instead of an error, and the comparison then fails as a
// plain mismatch.
std::string golden_text() {
  std::ifstream in(std::string(DCF_SOURCE_DIR) + "/tests/api/ui_fields_golden.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The page data of every list (no getters) and the table's keys, with two listed time zones.
TEST(UiFieldLists, DictionaryFormsMatchTheGoldenFile) {
  // The system list holds the time-zone dropdown, whose options come from timedatectl. The fake
  // answer has to be in place before the lists are built, or the golden text would depend on the
  // zones of the machine.
  dcf::testing::FakeTools tools;
  tools.add("timedatectl",
            dcf::testing::FakeTools::Answer{.out = "Africa/Abidjan\nEurope/Madrid\n"});
  Json lists = Json::object();
  lists["SHARED_HOME_FIELDS"] = dicts(SHARED_HOME_FIELDS());
  lists["SHARED_NETWORK_FIELDS"] = dicts(SHARED_NETWORK_FIELDS());
  lists["SHARED_RFID_FIELDS"] = dicts(SHARED_RFID_FIELDS());
  lists["SHARED_SYSTEM_FIELDS"] = dicts(SHARED_SYSTEM_FIELDS());
  lists["PROJECT_HOME_FIELDS"] = dicts(morlan::PROJECT_HOME_FIELDS());
  lists["PROJECT_OCPP_FIELDS"] = dicts(morlan::PROJECT_OCPP_FIELDS());
  lists["PROJECT_RFID_FIELDS"] = dicts(morlan::PROJECT_RFID_FIELDS());
  lists["PROJECT_LIVE_FIELDS"] = dicts(morlan::PROJECT_LIVE_FIELDS());
  lists["UI_FIELDS"] = morlan::ui_field_keys();
  // The variable counts as set even when it is empty. The file is then rewritten from the current
  // lists and closed at the end of this statement, so the comparison below reads back what was
  // just written and such a run checks nothing against the former text.
  if (std::getenv("WRITE_GOLDEN") != nullptr) {
    std::ofstream(std::string(DCF_SOURCE_DIR) + "/tests/api/ui_fields_golden.json")
        << lists.dump(2) << "\n";
  }
  EXPECT_EQ(lists.dump(2) + "\n", golden_text());
}

TEST(UiFieldLists, TabsJoinTheListsWithUniqueIds) {
  // Built where no time-zone listing exists at all: the station still gets its table, with the
  // automatic choice alone.
  dcf::testing::FakeTools tools;
  // The search path is reduced to a folder to which no tool was added, so timedatectl is not found
  // even on a machine that has it.
  const dcf::testing::ScopedEnv path("PATH", tools.bin().string());
  const morlan::UiFields table = morlan::build_ui_fields();
  // The position is checked too: at() and std::get throw, and so fail the test, when the eighth
  // system field is missing or is no dropdown.
  const auto& zones = std::get<webserver::DropdownField>(table.at("system").at(7));
  EXPECT_EQ(zones.id, "timezone");
  EXPECT_EQ(zones.options,
            (std::vector<webserver::field_attrs::DropdownChoice>{{"Detect automatically", ""}}));
  const auto ids = [](const FieldList& fields) {
    std::vector<std::string> out;
    for (const UiField& field : fields) {
      out.push_back(webserver::base_of(field).id);
    }
    return out;
  };
  // The ids of the first list come first, so the comparisons below also fix that a tab shows the
  // project's own fields before the shared ones.
  const auto joined = [&](const FieldList& a, const FieldList& b) {
    std::vector<std::string> out = ids(a);
    for (const std::string& id : ids(b)) {
      out.push_back(id);
    }
    return out;
  };
  EXPECT_EQ(ids(table.at("home")), joined(morlan::PROJECT_HOME_FIELDS(), SHARED_HOME_FIELDS()));
  EXPECT_EQ(ids(table.at("rfid")), joined(morlan::PROJECT_RFID_FIELDS(), SHARED_RFID_FIELDS()));
  EXPECT_EQ(ids(table.at("live")), ids(morlan::PROJECT_LIVE_FIELDS()));
  EXPECT_EQ(ids(table.at("network")), ids(SHARED_NETWORK_FIELDS()));
  EXPECT_EQ(ids(table.at("ocpp")), ids(morlan::PROJECT_OCPP_FIELDS()));
  EXPECT_EQ(ids(table.at("system")), ids(SHARED_SYSTEM_FIELDS()));
  std::vector<std::string> keys;
  for (const auto& [key, fields] : table) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"home", "live", "network", "ocpp", "rfid", "system"}));
  for (const auto& [key, fields] : table) {
    const std::vector<std::string> tab_ids = ids(fields);
    // The set drops repeats, so equal sizes mean that no id occurs twice within a tab. Values are
    // collected by id, and a second field with the same id would overwrite the value of the first.
    // The same id in two tabs is not checked here.
    EXPECT_EQ(std::set<std::string>(tab_ids.begin(), tab_ids.end()).size(), tab_ids.size()) << key;
  }
  const auto& power = std::get<SliderField>(table.at("live").at(1));
  EXPECT_EQ(power.id, "power");
  EXPECT_EQ(power.min_val, 0);
  EXPECT_EQ(power.max_val, 1);
}

// The value is captured by copy, so the getter stays valid after the argument is gone.
FieldGetter value(Json v) {
  return [v] { return v; };
}

// Each field is one case: without a getter it is left out of the result, a getter that throws
// turns into an "Error: ..." text and does not keep later fields from being read, and of two
// fields with one id the later value stays.
TEST(CollectFieldValues, GettersOfBothKindsErrorsAndRepeatedIds) {
  const ConnectorFieldGetter per_connector = [](std::optional<int> c) {
    return c ? Json(*c) : Json("none");
  };
  const std::vector<UiField> fields{
      BaseHTMLElement{.id = "no_getter"},
      LabelField{{.id = "plain", .getter = value("text")}},
      BaseHTMLElement{.id = "conn", .getter = per_connector},
      BaseHTMLElement{.id = "boom",
                      .getter = FieldGetter([]() -> Json { throw std::runtime_error("boom"); })},
      BaseHTMLElement{.id = "after", .getter = value(Json::array({1, 2}))},
      BaseHTMLElement{.id = "twice", .getter = value(1)},
      BaseHTMLElement{.id = "twice", .getter = value(2)},
  };
  EXPECT_EQ(
      toolbox::dump_json(collect_field_values(fields, 3)),
      R"j({"plain": "text", "conn": 3, "boom": "Error: boom", "after": [1, 2], "twice": 2})j");
  // Without a connector the getter receives an empty optional, hence "none" where the call above
  // gave 3.
  EXPECT_EQ(collect_field_values(fields).at("conn"), "none");
  // No fields give an empty object, not null.
  EXPECT_EQ(collect_field_values(std::vector<UiField>{}), Json::object());
}

TEST(BuildSubtabData, PicksByIdWithoutGetters) {
  const std::vector<UiField> fields{
      LabelField{{.id = "a", .label = "first", .getter = value(1)}},
      SliderField{{.id = "s", .getter = value(2)}, {.js_func = "f()", .max_val = 7}},
      webserver::DropdownField{{.id = "d"}, {.options = {{"One", 1}, {"Two", "2"}}}},
      LabelField{{.id = "a", .label = "second", .getter = value(3)}},
  };
  // This list decides the result, not the order of the fields: "x" matches no field and is passed
  // over, while "a" is asked for twice and appears twice. Both times it is the record labelled
  // "second", since the later of two fields with one id wins.
  const std::vector<std::string> ids{"a", "x", "a", "s", "d"};
  Json data = build_subtab_data(fields, ids);
  // Comparing the text and not the parsed data also fixes the order of the keys: the common
  // attributes, then those of the kind, and "type" last.
  EXPECT_EQ(toolbox::dump_json(data),
            R"j([{"id": "a", "label": "second", "start_additional_html": "", )j"
            R"j("end_additional_html": "", "default_text": "", "type": "label"}, )j"
            R"j({"id": "a", "label": "second", "start_additional_html": "", )j"
            R"j("end_additional_html": "", "default_text": "", "type": "label"}, )j"
            R"j({"id": "s", "label": "", "start_additional_html": "", "end_additional_html": "", )j"
            R"j("js_func": "f()", "min_val": 0, "max_val": 7, "unit": "", "type": "slider"}, )j"
            R"j({"id": "d", "label": "", "start_additional_html": "", "end_additional_html": "", )j"
            R"j("options": [["One", 1], ["Two", "2"]], "onchange_js": "", "onclick": "", )j"
            R"j("type": "dropdown"}])j");
  // The copies are the page's own: the records keep their getters and options.
  data[4]["options"].clear();
  EXPECT_EQ(std::get<webserver::DropdownField>(fields[2]).options.size(), 2u);
  EXPECT_EQ(collect_field_values(fields).at("s"), 2);
  // Nothing asked for, or nothing to pick from, gives an empty array, not null.
  EXPECT_EQ(build_subtab_data(fields, std::vector<std::string>{}), Json::array());
  EXPECT_EQ(build_subtab_data(std::vector<UiField>{}, ids), Json::array());
}

TEST(DropdownTimezones, ListingOutcomes) {
  const Json automatic = Json::array({Json::array({"Detect automatically", ""})});
  struct Case {
    const char* name;
    dcf::testing::FakeTools::Answer answer;
    Json expected;
  };
  // A failing exit discards even the zone that was printed. Blank lines and lines of spaces are no
  // zones, so "silent" ends like a failure. In the last case the automatic choice stays in front,
  // the zones keep the order of the listing, and each is shown and stored under the same text.
  const Case cases[] = {
      {"failing", {.out = "Africa/Abidjan\n", .exit_code = 1}, automatic},
      {"silent", {.out = "\n  \n"}, automatic},
      {"two zones",
       {.out = "\nAfrica/Abidjan\n\nEurope/Madrid\n"},
       Json::array({Json::array({"Detect automatically", ""}),
                    Json::array({"Africa/Abidjan", "Africa/Abidjan"}),
                    Json::array({"Europe/Madrid", "Europe/Madrid"})})},
  };
  // Turns the pairs into JSON arrays for the comparison, and asks for the listing anew at each
  // call, so that every block below sees its own fake tool.
  const auto listed = [] {
    Json out = Json::array();
    for (const auto& [shown, stored] : get_dropdown_timezones()) {
      out.push_back(Json::array({shown, stored}));
    }
    return out;
  };
  for (const Case& c : cases) {
    dcf::testing::FakeTools tools;
    tools.add("timedatectl", c.answer);
    EXPECT_EQ(listed(), c.expected) << c.name;
    // The whole list of calls is compared: one call with exactly this argument, so a retry or a
    // second query would fail the case.
    EXPECT_EQ(tools.argvs("timedatectl"),
              (std::vector<std::vector<std::string>>{{"timedatectl", "list-timezones"}}));
  }
  {
    // No such tool on the path.
    dcf::testing::FakeTools tools;
    const dcf::testing::ScopedEnv path("PATH", tools.bin().string());
    EXPECT_EQ(listed(), automatic);
  }
  {
    // Output that is no text: the listing cannot be read, with one error line.
    dcf::testing::FakeTools tools;
    // The shell's printf turns \377 into the byte 0xFF, which cannot occur in valid UTF-8. The
    // tool itself succeeds, so this reaches the reading of the output and not the check of the
    // exit code.
    tools.add_script("timedatectl", "printf 'Europe/\\377\\n'");
    dcf::testing::LogCapture log("UIDefinitions");
    EXPECT_EQ(listed(), automatic);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, log::ERROR);
    // rfind with position 0 tests for a prefix, which leaves the reason at the end of the message
    // open.
    EXPECT_EQ(log.lines()[0].message.rfind("The time zones cannot be listed: ", 0), 0u);
  }
}

TEST(ScreenTimeFormat, SecondsOfEveryKind) {
  // Fractions are cut off, not rounded: 59.9 gives 59 s, and -0.5 gives zero without a sign. Hours
  // run on past a day, 360000 / 3600 = 100. A negative time is the sign before the split of its
  // magnitude, so -61 is 1 min 1 s with a minus. True counts as 1, and a string may hold a whole
  // number with spaces around it.
  const std::pair<Json, const char*> cases[] = {
      {0, "00:00:00"},       {59.9, "00:00:59"},     {3661, "01:01:01"},
      {360000, "100:00:00"}, {-61, "-00:01:01"},     {-0.5, "00:00:00"},
      {true, "00:00:01"},    {" 3661 ", "01:01:01"}, {"-61", "-00:01:01"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(morlan::get_screen_format_time_from_seconds(seconds), text) << seconds;
  }
  EXPECT_EQ(morlan::get_screen_format_time_from_seconds(std::chrono::duration<double>(90.5)),
            "00:01:30");
  // A string must hold a whole number: "1.5" is refused although the number 59.9 is accepted
  // above. NaN counts as a wrong type as well.
  for (const Json& bad : {Json(nullptr), Json("1.5"), Json("ten"), Json(""), Json::array(),
                          Json(std::numeric_limits<double>::quiet_NaN())}) {
    // Caught by hand because the message is compared too; a call that returns is reported with the
    // value that was let through.
    try {
      morlan::get_screen_format_time_from_seconds(bad);
      ADD_FAILURE() << bad;
    } catch (const dcf::TypeError& e) {
      EXPECT_STREQ(e.what(), "total_seconds must be int, float, or datetime.timedelta");
    }
  }
  // Infinity is a number, but one with no whole seconds to show, so it has an error of its own,
  // apart from NaN.
  EXPECT_THROW(morlan::get_screen_format_time_from_seconds(std::numeric_limits<double>::infinity()),
               dcf::OverflowError);
}

// The intensity is the sum of the phases, 3 x 26.67 = 80 A, while the voltage is not added up and
// stays 400 V; 80 A x 400 V = 32 kW agrees with the power. The order of the card is its own: the
// reading has the power first.
TEST(MeasuresCard, EachKindOnceInOrder) {
  // A 32 kW charge at 400 V: the meter gives each phase the voltage, a third of the current and
  // (per phase) the whole power; the card shows each once.
  const Json reading =
      toolbox::parse_json(R"j({"power": 32.0, "voltage": {"L1": 400.0, "L2": 400.0, "L3": 400.0},)j"
                          R"j( "intensity": {"L1": 26.666666666666668, "L2": 26.666666666666668,)j"
                          R"j( "L3": 26.666666666666668}})j");
  EXPECT_EQ(toolbox::dump_json(morlan::measures_card(reading)),
            R"j([{"Voltage (V)": 400.0}, {"Power (kW)": 32.0}, {"Intensity (A)": 80.0}])j");
  // A missing phase reads 0; a kind the reading lacks is left out.
  EXPECT_EQ(toolbox::dump_json(morlan::measures_card(
                toolbox::parse_json(R"j({"intensity": {"L2": 1}, "other": {}})j"))),
            R"j([{"Intensity (A)": 1.0}])j");
}

}  // namespace
}  // namespace dcf::ui_resources
