#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/schema/schema.hpp"
#include "config/schema/validators.hpp"

namespace dcf::config::schema {
namespace {

Json j(const char* text) {
  return Json::parse(text);
}

Json load_errors(const Schema& s, const Json& input, const Context& ctx = {}) {
  try {
    s.load(input, ctx);
  } catch (const ValidationError& e) {
    return e.messages();
  }
  ADD_FAILURE() << "load passed: " << input.dump();
  return Json();
}

// A phase map: L1 required, L2/L3 optional and nullable, 1..3, and no phase twice.
void different_values(const Json& data, const Context&) {
  std::vector<Json> seen;
  for (const auto& [key, value] : data.items()) {
    if (value.is_null()) {
      continue;
    }
    for (const auto& s : seen) {
      if (s == value) {
        throw ValidationError("Phases can only be mapped once");
      }
    }
    seen.push_back(value);
  }
}

const Schema& phase_fields() {
  static const Schema s({integer("L1").required().validate(range(1, 3)),
                         integer("L2").allow_none().validate(range(1, 3)),
                         integer("L3").allow_none().validate(range(1, 3))},
                        {.schema_validators = {different_values}});
  return s;
}

const Schema& phase_map() {
  static const Schema s({nested("phase_map", phase_fields()).required()});
  return s;
}

TEST(NestedRecords, LoadsAndReportsUnderTheFieldName) {
  struct Case {
    const char* input;
    const char* loaded;  // nullptr: refused with `errors`
    const char* errors;
  };
  const Case cases[] = {
      {R"({"phase_map": {"L1": 1, "L2": 2, "L3": 3}})",
       R"({"phase_map": {"L1": 1, "L2": 2, "L3": 3}})", nullptr},
      {R"({"phase_map": {"L1": 2}})", R"({"phase_map": {"L1": 2}})", nullptr},
      {R"({"phase_map": {"L1": 1, "L2": null, "L3": null}})",
       R"({"phase_map": {"L1": 1, "L2": null, "L3": null}})", nullptr},
      {R"({"phase_map": {"L1": 2.7, "L2": 3}})", R"({"phase_map": {"L1": 2, "L2": 3}})", nullptr},
      {R"({"phase_map": {"L1": "2", "L2": 2}})", nullptr,
       R"({"phase_map": {"_schema": ["Phases can only be mapped once"]}})"},
      // Record rules wait for a clean field pass: only the range errors are reported.
      {R"({"phase_map": {"L1": 4, "L2": 4}})", nullptr,
       R"({"phase_map": {
            "L1": ["Must be greater than or equal to 1 and less than or equal to 3."],
            "L2": ["Must be greater than or equal to 1 and less than or equal to 3."]}})"},
      {R"({"phase_map": {"L1": 1, "L2": 1, "L4": 2}})", nullptr,
       R"({"phase_map": {"L4": ["Unknown field."]}})"},
      {R"({"phase_map": {"L2": 2}})", nullptr,
       R"({"phase_map": {"L1": ["Missing data for required field."]}})"},
      {R"({"phase_map": {"L1": true}})", nullptr,
       R"({"phase_map": {"L1": ["Not a valid integer."]}})"},
      {R"({})", nullptr, R"({"phase_map": ["Missing data for required field."]})"},
      {R"({"phase_map": null})", nullptr, R"({"phase_map": ["Field may not be null."]})"},
      {R"({"phase_map": "1,2,3"})", nullptr,
       R"({"phase_map": {"_schema": ["Invalid input type."]}})"},
  };
  for (const auto& c : cases) {
    if (c.loaded != nullptr) {
      EXPECT_EQ(phase_map().load(j(c.input)), j(c.loaded)) << c.input;
    } else {
      EXPECT_EQ(load_errors(phase_map(), j(c.input)), j(c.errors)) << c.input;
    }
  }
}

TEST(NestedRecords, ErrorTextPrintsTheMapAsTheSystemPrintsValues) {
  try {
    phase_map().load(j(R"({"phase_map": {"L1": 1, "L3": 1}})"));
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "{'phase_map': {'_schema': ['Phases can only be mapped once']}}");
  }
  EXPECT_STREQ(ValidationError("Invalid slave_type 5").what(), "Invalid slave_type 5");
}

// A schedule: a list of slots, each a record with a nested record filled in when absent.
const Schema& intensity() {
  static const Schema s({floating("L1").load_default(nullptr).validate(range(6, nullptr)),
                         floating("L2").load_default(nullptr).validate(range(6, nullptr))});
  return s;
}

const Schema& slot() {
  static const Schema s(
      {integer("hourStart").required().validate(range(0, 24)),
       integer("power").required().validate(range(0, nullptr)),
       nested("intensity", intensity()).load_default_factory([] { return Json::object(); })},
      {.pre_load = {[](Json d, const Context& ctx) {
         if (!d.contains("intensity")) {
           d["intensity"] = intensity().load(Json::object(), ctx);
         }
         return d;
       }},
       .post_dump = {[](Json d, const Context&) {
         if (d.contains("power")) {
           d["power"] = d["power"].get<double>() / 100;
         }
         return d;
       }}});
  return s;
}

const Schema& schedule() {
  static const Schema s({list("tram", nested("slot", slot())).required(), integer("type")});
  return s;
}

TEST(ListsOfRecords, ErrorsByPositionAndNullEntries) {
  EXPECT_EQ(schedule().load(j(R"({"tram": []})")), j(R"({"tram": []})"));
  EXPECT_EQ(schedule().load(j(R"({"tram": [{"hourStart": 0, "power": 7}]})")),
            j(R"({"tram": [{"hourStart": 0, "power": 7,
                            "intensity": {"L1": null, "L2": null}}]})"));
  EXPECT_EQ(load_errors(schedule(), j(R"({"tram": [
                {"hourStart": 0, "power": 1},
                {"hourStart": 25, "power": -1, "intensity": {"L1": 5.9, "L4": 1}},
                null]})")),
            j(R"({"tram": {
                "1": {"hourStart": ["Must be greater than or equal to 0 and less than or equal to 24."],
                      "power": ["Must be greater than or equal to 0."],
                      "intensity": {"L1": ["Must be greater than or equal to 6."],
                                    "L4": ["Unknown field."]}},
                "2": ["Field may not be null."]}})"));
  EXPECT_EQ(load_errors(schedule(), j(R"({"tram": null})")),
            j(R"({"tram": ["Field may not be null."]})"));
  EXPECT_EQ(load_errors(schedule(), j(R"({"tram": [{"hourStart": 1, "power": 1,
                                                     "intensity": null}]})")),
            j(R"({"tram": {"0": {"intensity": ["Field may not be null."]}}})"));
}

TEST(Dump, DeclaredKeysInDeclaredOrderThroughHooks) {
  // Keys the value lacks stay out, undeclared ones are dropped, and post-dump hooks of nested
  // records run per record.
  EXPECT_EQ(schedule().dump(j(R"({"x": 1, "type": "5", "tram": [
                {"power": 7450, "hourStart": 2.0, "other": 1}]})")),
            j(R"({"tram": [{"hourStart": 2, "power": 74.5}], "type": 5})"));
  static const Schema floats({floating("min"), floating("max"), boolean("on"), string("s")});
  const Json dumped = floats.dump(j(R"({"min": 11, "max": null, "on": "yes", "s": 5})"));
  EXPECT_EQ(dumped, j(R"({"min": 11.0, "max": null, "on": true, "s": "5"})"));
  EXPECT_TRUE(dumped["min"].is_number_float());
  EXPECT_THROW(floats.dump(j(R"({"min": "eleven"})")), dcf::ValueError);
  EXPECT_EQ(floats.dump(j("[1, 2]")), Json::object());
}

TEST(Hooks, OrderAndSkippingAfterErrors) {
  std::vector<std::string> calls;
  auto note = [&calls](std::string name) {
    return [&calls, name](Json d, const Context&) {
      calls.push_back(name);
      return d;
    };
  };
  const Schema s(
      {integer("a").required(), integer("b").allow_none()},
      {.pre_load = {note("pre1"), note("pre2")},
       .post_load = {note("post")},
       .field_validators = {{"a",
                             [&](const Json& v, const Context&) {
                               calls.push_back("validates a");
                               if (v == 0) {
                                 throw ValidationError("zero");
                               }
                             }},
                            {"b",
                             [&](const Json& v, const Context&) {
                               calls.push_back("validates b " + v.dump());
                             }}},
       .schema_validators = {[&](const Json&, const Context&) {
                               calls.push_back("record 1");
                               throw ValidationError("bad", "b");
                             },
                             [&](const Json&, const Context&) { calls.push_back("record 2"); }}});
  // Every record validator runs; an error may name its field. Post-load then does not run.
  EXPECT_EQ(load_errors(s, j(R"({"a": 1, "b": null})")), j(R"({"b": ["bad"]})"));
  EXPECT_EQ(calls, (std::vector<std::string>{"pre1", "pre2", "validates a", "validates b null",
                                             "record 1", "record 2"}));
  calls.clear();
  // A field that failed is not validated again; a failed field validator stops record rules.
  EXPECT_EQ(load_errors(s, j(R"({"a": 0, "b": "x"})")),
            j(R"({"b": ["Not a valid integer."], "a": ["zero"]})"));
  EXPECT_EQ(calls, (std::vector<std::string>{"pre1", "pre2", "validates a"}));
  // A pre-load refusal ends the load there.
  const Schema refusing(
      {integer("a")},
      {.pre_load = {[](Json, const Context&) -> Json { throw ValidationError("no"); }}});
  EXPECT_EQ(load_errors(refusing, j(R"({"a": "x"})")), j(R"({"_schema": ["no"]})"));
}

// A meter-type-like field: null refused only for outside values, codes checked per side, and
// the outside code converted after loading.
const Schema& meter() {
  static const Schema s({integer("slave_type")
                             .required()
                             .deserializer([](const Field& self, const Json* v,
                                              const Context& ctx) -> std::optional<Json> {
                               if (v != nullptr && v->is_null()) {
                                 if (self.is_required() && ctx.external_load) {
                                   throw ValidationError("Field may not be null.");
                                 }
                                 return Json();
                               }
                               return self.deserialize_default(v, ctx);
                             })
                             .validate([](const Json& v, const Context& ctx) {
                               const std::vector<int> ok = ctx.external_load
                                                               ? std::vector<int>{16, 24}
                                                               : std::vector<int>{0, 3};
                               for (int code : ok) {
                                 if (v == code) {
                                   return;
                                 }
                               }
                               throw ValidationError("Invalid slave_type " + v.dump());
                             })},
                        {.post_load = {[](Json d, const Context& ctx) {
                           if (ctx.external_load && !d["slave_type"].is_null()) {
                             d["slave_type"] = d["slave_type"] == 16 ? Json(3) : Json();
                           }
                           return d;
                         }}});
  return s;
}

const Schema& meter_holder() {
  static const Schema s({list("meters", nested("m", meter()))});
  return s;
}

TEST(Context, ExternalLoadFlagReachesFieldsHooksAndNestedRecords) {
  const Context outside{.external_load = true};
  const Context stored{.external_load = false};
  EXPECT_EQ(meter().load(j(R"({"slave_type": 16})"), outside), j(R"({"slave_type": 3})"));
  EXPECT_EQ(meter().load(j(R"({"slave_type": 3})"), stored), j(R"({"slave_type": 3})"));
  EXPECT_EQ(meter().load(j(R"({"slave_type": null})"), stored), j(R"({"slave_type": null})"));
  EXPECT_EQ(load_errors(meter(), j(R"({"slave_type": null})"), outside),
            j(R"({"slave_type": ["Field may not be null."]})"));
  EXPECT_EQ(load_errors(meter(), j(R"({"slave_type": 16})"), stored),
            j(R"({"slave_type": ["Invalid slave_type 16"]})"));
  EXPECT_EQ(load_errors(meter(), j("{}"), stored),
            j(R"({"slave_type": ["Missing data for required field."]})"));
  // Through a list of nested records, at depth.
  EXPECT_EQ(meter_holder().load(j(R"({"meters": [{"slave_type": 24}]})"), outside),
            j(R"({"meters": [{"slave_type": null}]})"));
  EXPECT_EQ(load_errors(meter_holder(), j(R"({"meters": [{"slave_type": 24}]})"), stored),
            j(R"({"meters": {"0": {"slave_type": ["Invalid slave_type 24"]}}})"));
}

}  // namespace
}  // namespace dcf::config::schema
