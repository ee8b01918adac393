/*
 * Checks how loosely typed data, given as JSON or as already built values, is turned into records
 * by following the declared field types. One shared set of record types covers defaults, nesting,
 * optionals, lists, unions, named references and inheritance. Most tests pass a map to
 * deserialize_dataclass and compare the resulting fields with records built directly through
 * construct. Data that does not fit its target mostly comes back unchanged; a map that lacks a
 * required field raises a TypeError, unless a union can move on to its next alternative.
 */
#include "toolbox/misc/records.hpp"

#include <gtest/gtest.h>

#include "toolbox/errors.hpp"

namespace dcf::toolbox {
namespace {

using T = TypeSpec;
using Fields = Record::Fields;

// Record types of the tests, declared as the system would declare its records.
struct Types {
  // Members are initialized in the order of declaration, so scope and inner must stay above the
  // record types whose initializers use them.
  TypeScope scope;
  // The third entry of a field is its default. Empty braces mean there is none and the field is
  // required, while Value() is a default of null. Here x must be given and y falls back to "d".
  RecordType inner{"Inner", {{"x", T::integer(), {}}, {"y", T::text(), Value("d")}}};
  RecordType outer{"Outer",
                   {
                       {"inner", T::record(inner), Value()},
                       {"maybe", T::optional(T::record(inner)), Value()},
                       {"items", T::list_of(T::record(inner)), Value()},
                       {"numbers", T::list_of(T::integer()), Value()},
                       {"nested", T::list_of(T::list_of(T::record(inner))), Value()},
                       {"optional_items", T::list_of(T::optional(T::record(inner))), Value()},
                   }};
  RecordType a{"A", {{"a", T::integer(), {}}}};
  RecordType b{"B", {{"b", T::integer(), {}}}};
  RecordType either{"Either", {{"v", T::union_of({T::record(a), T::record(b)}), {}}}};
  RecordType map_first{"MapFirst", {{"v", T::union_of({T::map(), T::record(a)}), {}}}};
  RecordType record_first{"RecordFirst", {{"v", T::union_of({T::record(a), T::map()}), {}}}};
  RecordType typed_map_first{
      "TypedMapFirst",
      {{"v", T::union_of({T::map_of(T::text(), T::integer()), T::record(a)}), {}}}};
  RecordType int_or_text{"IntOrText", {{"v", T::union_of({T::integer(), T::text()}), {}}}};
  RecordType list_or_a{"ListOrA",
                       {{"v", T::union_of({T::list_of(T::record(a)), T::record(a)}), {}}}};
  // A node's children are nodes again, and the type cannot be used inside its own initializer, so
  // it is referred to by name and looked up through the scope.
  RecordType node{
      "Node",
      {{"value", T::integer(), {}}, {"children", T::list_of(T::named("Node")), Value()}},
      nullptr,
      &scope};
  // "Later" is never defined in the scope, which leaves one field that resolves and one that does
  // not.
  RecordType half_known{
      "HalfKnown",
      {{"known", T::record(inner), Value()}, {"later", T::named("Later"), Value()}},
      nullptr,
      &scope};
  // Redeclares x with a default of 0, so a field that is required in the base becomes optional
  // here.
  RecordType derived{
      "Derived", {{"x", T::integer(), Value(0)}, {"z", T::boolean(), Value(false)}}, &inner};

  // The name can be defined only now that node exists. This works because node was given the
  // address of the scope, not its contents at that time.
  Types() { scope.define("Node", T::record(node)); }

  Value make_inner(int x, const char* y = "d") const {
    return inner.construct({{"x", Json(x)}, {"y", Json(y)}});
  }
};

// Built once on first use and shared by the tests. Some record types are given addresses of other
// members, so the object must stay in one place while they are in use.
const Types& types() {
  static const Types t;
  return t;
}

TEST(Records, MapBecomesRecordWithDefaultsAndWithoutExtraKeys) {
  const auto& t = types();
  Value got = deserialize_dataclass(t.inner, Json{{"x", 1}, {"extra", true}});
  EXPECT_EQ(got, t.make_inner(1));
  try {
    // An unknown key is dropped silently, but a missing required field is an error, reported with
    // the name of the type and of the field.
    deserialize_dataclass(t.inner, Json{{"y", "only"}});
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Inner.__init__() missing 1 required positional argument: 'x'");
  }
}

TEST(Records, NonRecordTargetsAndNonMapDataComeBackUnchanged) {
  const auto& t = types();
  // A target of record type does not force a conversion: a list, a text, a number and null are all
  // returned as they came.
  for (const Json& data : {Json::array({1}), Json("text"), Json(5), Json()}) {
    EXPECT_EQ(deserialize_dataclass(t.inner, data), Value(data)) << data;
  }
  EXPECT_EQ(deserialize_dataclass(T::integer(), Json{{"x", 1}}), Value(Json{{"x", 1}}));
}

TEST(Records, NestedRecordsListsAndOptionals) {
  const auto& t = types();
  Json data = {
      {"inner", {{"x", 1}}},
      {"maybe", {{"x", 2}, {"y", "m"}}},
      {"items", Json::array({{{"x", 3}}, nullptr, "text"})},
      {"numbers", {1, 2}},
      {"nested", Json::array({Json::array({{{"x", 4}}})})},
      {"optional_items", Json::array({{{"x", 5}}})},
  };
  Value got = deserialize_dataclass(t.outer, data);
  ASSERT_NE(got.record(), nullptr);
  const Record& r = *got.record();
  EXPECT_EQ(r["inner"], t.make_inner(1));
  EXPECT_EQ(r["maybe"], t.make_inner(2, "m"));
  // Elements are converted one by one, and those that are not maps, here null and a text, keep
  // their places unchanged.
  EXPECT_EQ(r["items"], Value(Value::List{t.make_inner(3), Value(), Value("text")}));
  // Lists whose elements are not records themselves are kept as they are.
  EXPECT_EQ(r["numbers"], Value(data["numbers"]));
  EXPECT_EQ(r["nested"], Value(data["nested"]));
  EXPECT_EQ(r["optional_items"], Value(data["optional_items"]));
  EXPECT_THROW(r["missing"], AttributeError);
}

TEST(Records, ValuesThatNeedNoConversionPassThrough) {
  const auto& t = types();
  Value built = t.make_inner(7);
  // Uses Value::Map because plain JSON cannot hold a record that is already built. Fields left
  // out, such as nested, take their null default.
  Value got = deserialize_dataclass(t.outer, Value(Value::Map{{"inner", built},
                                                              {"maybe", Value()},
                                                              {"items", Value("x")},
                                                              {"numbers", Value(Json::array())}}));
  const Record& r = *got.record();
  EXPECT_EQ(r["inner"], built);
  EXPECT_EQ(r["maybe"], Value());
  EXPECT_EQ(r["items"], Value("x"));

  Value empty = deserialize_dataclass(t.outer, Json{{"items", Json::array()}});
  ASSERT_NE(empty.record()->operator[]("items").list(), nullptr);  // a new, empty list
  EXPECT_TRUE(empty.record()->operator[]("items").list()->empty());
}

TEST(Records, ConstructionErrorsComeThroughOptionalsAndLists) {
  const auto& t = types();
  // An optional field does not turn a failed construction into null, and a list does not skip the
  // failing element; the TypeError reaches the caller.
  EXPECT_THROW(deserialize_dataclass(t.outer, Json{{"maybe", {{"y", "no x"}}}}), TypeError);
  EXPECT_THROW(deserialize_dataclass(t.outer, Json{{"items", Json::array({{{"y", "no x"}}})}}),
               TypeError);
}

TEST(Records, UnionAlternativesAreTriedInOrder) {
  const auto& t = types();
  Value a1 = t.a.construct({{"a", Json(1)}});
  Value b2 = t.b.construct({{"b", Json(2)}});
  struct Case {
    const RecordType* type;
    Json v;
    Value expected;
  };
  // A plain map alternative takes the map at once, so map_first leaves it unconverted. The typed
  // map does not claim it, even though {"a": 1} would fit text to integer, and the record is
  // built. A value that suits no alternative, like 2.5 for integer or text, is kept without an
  // error.
  const Case cases[] = {
      {&t.either, {{"a", 1}, {"b", 9}}, a1},           // an A whenever the map builds one
      {&t.either, {{"b", 2}}, b2},                     // a B when building an A fails
      {&t.either, {{"c", 3}}, Value(Json{{"c", 3}})},  // neither: the map itself
      {&t.map_first, {{"a", 1}}, Value(Json{{"a", 1}})},
      {&t.record_first, {{"a", 1}}, a1},
      {&t.typed_map_first, {{"a", 1}}, a1},
      {&t.int_or_text, "5", Value("5")},
      {&t.int_or_text, 2.5, Value(2.5)},
      {&t.list_or_a, {{"a", 1}}, a1},
      {&t.list_or_a, Json::array({{{"a", 1}}}), Value(Value::List{a1})},
  };
  for (const auto& c : cases) {
    Value got = deserialize_dataclass(*c.type, Json{{"v", c.v}});
    ASSERT_NE(got.record(), nullptr) << c.type->name();
    EXPECT_EQ((*got.record())["v"], c.expected) << c.type->name() << " " << c.v;
  }
}

TEST(Records, NamesResolveInScopeAndUnresolvedNamesPassValuesThrough) {
  const auto& t = types();
  Value tree = deserialize_dataclass(
      t.node, Json{{"value", 1}, {"children", Json::array({{{"value", 2}}})}});
  // The child gave no children of its own, so the expected leaf carries the null default and not
  // an empty list.
  Value leaf = t.node.construct({{"value", Json(2)}, {"children", Value()}});
  EXPECT_EQ((*tree.record())["children"], Value(Value::List{leaf}));

  // One unresolved name affects just its own field: known is still converted to an Inner, while
  // later keeps the raw map.
  Value half =
      deserialize_dataclass(t.half_known, Json{{"known", {{"x", 1}}}, {"later", {{"x", 2}}}});
  EXPECT_EQ((*half.record())["known"], t.make_inner(1));
  EXPECT_EQ((*half.record())["later"], Value(Json{{"x", 2}}));
}

TEST(Records, DerivedTypesKeepBaseFieldOrderAndCountAsInstances) {
  const auto& t = types();
  // x is left out and takes the default of Derived. It still comes first, because a redeclared
  // field keeps its position from the base, and z follows the base fields.
  Value got = deserialize_dataclass(t.derived, Json{{"z", true}, {"y", "e"}});
  const Record& r = *got.record();
  ASSERT_EQ(r.fields().size(), 3u);
  EXPECT_EQ(r.fields()[0].first, "x");
  EXPECT_EQ(r["x"], Value(0));
  EXPECT_EQ(r.fields()[1].first, "y");
  EXPECT_EQ(r["y"], Value("e"));
  EXPECT_EQ(r["z"], Value(true));
  EXPECT_TRUE(r.is_instance_of(t.inner));
  // The relation runs one way: a Derived counts as an Inner, but an Inner is no Derived.
  EXPECT_FALSE(t.make_inner(1).record()->is_instance_of(t.derived));
  // A built Derived given to a union of Inner and A is accepted as an Inner.
  RecordType holder{"Holder", {{"v", T::union_of({T::record(t.a), T::record(t.inner)}), {}}}};
  Value h = deserialize_dataclass(holder, Value(Value::Map{{"v", got}}));
  EXPECT_EQ((*h.record())["v"], got);
}

}  // namespace
}  // namespace dcf::toolbox
