#include <gtest/gtest.h>

#include "src/config/property_tables.hpp"
#include "src/config/schemas.hpp"
#include "tests/src/config/schema_outcome.hpp"

namespace dcf::morlan::config {
namespace {

using testing::expect_dumps;
using testing::expect_loads;

TEST(SlaveTypeSchema, FromTheCloudTakesMeterCodesAndGivesLocalValues) {
  expect_loads(
      SlaveTypeSchema(),
      {
          {R"({"slave_type": 16})", R"({"slave_type": 3})"},
          {R"({"slave_type": 17})", R"({"slave_type": 1})"},
          {R"({"slave_type": 18})", R"({"slave_type": 0})"},
          {R"({"slave_type": 24})", R"({"slave_type": null})"},
          {R"({"slave_type": "16"})", R"({"slave_type": 3})"},
          {R"({"slave_type": 3})", R"({"!": {"slave_type": ["Invalid slave_type 3"]}})"},
          {R"({"slave_type": 19})", R"({"!": {"slave_type": ["Invalid slave_type 19"]}})"},
          {R"({"slave_type": 999})", R"({"!": {"slave_type": ["Invalid slave_type 999"]}})"},
          {R"({"slave_type": 18446744073709551615})",
           R"({"!": {"slave_type": ["Invalid slave_type 18446744073709551615"]}})"},
          {R"({"slave_type": null})", R"({"!": {"slave_type": ["Field may not be null."]}})"},
          {R"({})", R"({"!": {"slave_type": ["Missing data for required field."]}})"},
          {R"({"slave_type": 16, "x": 1})", R"({"!": {"x": ["Unknown field."]}})"},
      });
}

TEST(SlaveTypeSchema, FromTheStoreTakesLocalValuesUnchanged) {
  expect_loads(SlaveTypeSchema(false),
               {
                   {R"({"slave_type": 0})", R"({"slave_type": 0})"},
                   {R"({"slave_type": 1})", R"({"slave_type": 1})"},
                   {R"({"slave_type": 2})", R"({"slave_type": 2})"},
                   {R"({"slave_type": 3})", R"({"slave_type": 3})"},
                   {R"({"slave_type": 999})", R"({"slave_type": 999})"},
                   {R"({"slave_type": null})", R"({"slave_type": null})"},
                   {R"({"slave_type": 16})", R"({"!": {"slave_type": ["Invalid slave_type 16"]}})"},
                   {R"({"slave_type": 4})", R"({"!": {"slave_type": ["Invalid slave_type 4"]}})"},
                   {R"({"slave_type": ""})", R"({"!": {"slave_type": ["Not a valid integer."]}})"},
                   {R"({})", R"({"!": {"slave_type": ["Missing data for required field."]}})"},
               });
}

TEST(SlaveTypeSchema, DumpsCloudCodesWhateverTheFlag) {
  for (bool external : {true, false}) {
    expect_dumps(SlaveTypeSchema(external),
                 {
                     {R"({"slave_type": 3})", R"({"slave_type": 16})"},
                     {R"({"slave_type": 1})", R"({"slave_type": 17})"},
                     {R"({"slave_type": 0})", R"({"slave_type": 18})"},
                     {R"({"slave_type": null})", R"({"slave_type": 24})"},
                     {R"({"slave_type": 2})", R"({"slave_type": null})"},
                     {R"({"slave_type": 999})", R"({"slave_type": null})"},
                     {R"({})", R"({})"},
                 });
    EXPECT_THROW(SlaveTypeSchema(external).dump(Json{{"slave_type", 5}}), dcf::ValueError);
    EXPECT_THROW(SlaveTypeSchema(external).dump(Json{{"slave_type", "3"}}), dcf::ValueError);
  }
}

TEST(SlaveTypeSchema, StoredDefaultLoadsAndAFailingStoredValueIsRefused) {
  const SlaveTypeSchema store_side(false);
  EXPECT_TRUE(
      store_side.load(Json{{"slave_type", toolbox::parse_json("null")}})["slave_type"].is_null());
  EXPECT_THROW(store_side.load(Json{{"slave_type", ""}}), schema::ValidationError);
}

TEST(InstallationTypeSchema, TakesTheFourInstallationTypes) {
  for (bool external : {true, false}) {
    expect_loads(
        InstallationTypeSchema(external),
        {
            {R"({"inst_type": 0})", R"({"inst_type": 0})"},
            {R"({"inst_type": 3})", R"({"inst_type": 3})"},
            {R"({"inst_type": "2"})", R"({"inst_type": 2})"},
            {R"({"inst_type": 4})", R"({"!": {"inst_type": ["Must be one of 0, 1, 2, 3"]}})"},
            {R"({"inst_type": -1})", R"({"!": {"inst_type": ["Must be one of 0, 1, 2, 3"]}})"},
            {R"({"inst_type": null})", R"({"!": {"inst_type": ["Field may not be null."]}})"},
            {R"({"inst_type": true})", R"({"!": {"inst_type": ["Not a valid integer."]}})"},
        });
  }
}

TEST(PtySchemaLookup, ServesEveryUserSettingByExactName) {
  const char* names[] = {"powerweekday", "powerweekend",      "inst_type",         "slave_type",
                         "ocpp",         "phase_map",         "slave_config",      "wifi_static",
                         "wifi_info",    "access_point_pass", "log_level",         "mobile_ip",
                         "power",        "min_power",         "max_power",         "timezone",
                         "cp_range",     "power_derating",    "evcc_id_whitelist", "max_soc",
                         "antenna_gain", "wifi_disabled"};
  for (const char* name : names) {
    const schema::Schema* s = get_pty_schema(name);
    ASSERT_NE(s, nullptr) << name;
    ASSERT_EQ(s->fields().size(), 1u) << name;
    EXPECT_EQ(s->fields()[0].name(), name);
  }
  EXPECT_EQ(get_pty_schema("slave_type"), &SlaveTypeSchema::declaration());
  // Every user setting has one, so that nothing is stored that the setting cannot hold.
  for (const auto& [section, settings] : CFG().items()) {
    for (const auto& [name, entry] : settings.items()) {
      const schema::Schema* s = get_pty_schema(name);
      ASSERT_NE(s, nullptr) << section << " " << name;
      ASSERT_EQ(s->fields().size(), 1u) << name;
      EXPECT_EQ(s->fields()[0].name(), name);
    }
  }
  for (const char* name : {"Power", "", "n_connectors", "cpu_temp"}) {
    EXPECT_EQ(get_pty_schema(name), nullptr) << name;
    EXPECT_FALSE(make_pty_schema(name).has_value()) << name;
  }
}

TEST(PtySchemaLookup, InstancesCarryTheExternalLoadFlagIntoNestedRecords) {
  auto outside = make_pty_schema("slave_type");
  ASSERT_TRUE(outside.has_value());
  EXPECT_TRUE(outside->external_load());
  EXPECT_FALSE(make_pty_schema("slave_type", false)->external_load());

  // The flag set after construction applies to the next load.
  outside->set_external_load(false);
  EXPECT_EQ(outside->load(Json{{"slave_type", 3}})["slave_type"], 3);
  outside->set_external_load(true);
  EXPECT_EQ(outside->load(Json{{"slave_type", 16}})["slave_type"], 3);

  // A nested record and the entries of a list load with the caller's flag.
  const schema::Schema inner({schema::integer("slave_type")
                                  .required()
                                  .validate([](const Json&, const schema::Context& ctx) {
                                    if (!ctx.external_load) {
                                      throw schema::ValidationError("off");
                                    }
                                  })});
  const schema::Schema outer(
      {schema::nested("one", inner), schema::list("many", schema::nested("many", inner))});
  const Json record = Json::parse(R"({"one": {"slave_type": 1}, "many": [{"slave_type": 1}]})");
  EXPECT_NO_THROW(CustomSchema(outer).load(record));
  EXPECT_EQ(testing::outcome(CustomSchema(outer, false), record),
            Json::parse(R"({"!": {"one": {"slave_type": ["off"]},
                                  "many": {"0": {"slave_type": ["off"]}}}})"));
}

}  // namespace
}  // namespace dcf::morlan::config
