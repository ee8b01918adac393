/*
 * Exercises key-by-key sums, products and current times voltage over JSON objects. Many results
 * are compared as dumped text, since that shows key order and whether a number is an integer or a
 * float. Input that is no object, holds no number or lacks a needed key must end in its own error
 * type.
 */
#include "toolbox/misc/dict_math.hpp"

#include <gtest/gtest.h>

#include "toolbox/errors.hpp"

namespace dcf::toolbox {
namespace {

TEST(DictMath, SumAndProductKeepFirstMetKeyOrder) {
  const Json a = {{"a", 1}, {"b", 2}};
  const Json b = {{"a", 10}, {"c", 5}};
  EXPECT_EQ(dump_json(dict_sum({a, b})), R"({"a": 11, "b": 2, "c": 5})");
  EXPECT_EQ(dump_json(dict_mult({Json{{"a", 2}, {"b", 3}}, b})), R"({"a": 20, "b": 3, "c": 5})");
  // Only c meets a float: 5 + 0.5 gives 5.5, while a stays an integer.
  EXPECT_EQ(dump_json(dict_sum({a, b, Json{{"c", 0.5}}})), R"({"a": 11, "b": 2, "c": 5.5})");
  EXPECT_EQ(dump_json(dict_mult({b, b, b})), R"({"a": 1000, "c": 125})");
  // Inputs are left as they were.
  EXPECT_EQ(dump_json(a), R"({"a": 1, "b": 2})");
}

TEST(DictMath, EmptyInputsGiveEmptyMaps) {
  EXPECT_EQ(dict_sum({}), Json::object());
  EXPECT_EQ(dict_mult({}), Json::object());
  EXPECT_EQ(dict_sum({Json::object(), Json::object()}), Json::object());
  EXPECT_EQ(calculate_power(Json::object(), Json{{"a", 230}}), Json::object());
}

TEST(DictMath, NumbersKeepTheirKinds) {
  // Integers read from text stay integers; booleans count as 0 and 1.
  Json parsed = parse_json(R"({"a": 1, "b": 2.0})");
  EXPECT_EQ(dump_json(dict_sum({parsed, parsed})), R"({"a": 2, "b": 4.0})");
  // A sum starts from the integer 0, so a lone true becomes 1; a product takes its first value as
  // it is, so true stays true.
  EXPECT_EQ(dump_json(dict_sum({Json{{"t", true}}})), R"({"t": 1})");
  EXPECT_EQ(dump_json(dict_mult({Json{{"t", true}}})), R"({"t": true})");
  Json single = {{"x", 4}};
  Json copy = dict_mult({single});
  EXPECT_EQ(copy, single);
  // Beyond 64 bits the result is carried on as a float rather than wrapped.
  Json big = {{"x", INT64_MAX}};
  EXPECT_TRUE(dict_sum({big, big})["x"].is_number_float());
}

TEST(DictMath, ValuesThatAreNoNumbersStopWithTypeError) {
  try {
    // The message has int on the left because the running sum is already 0 when the text is met.
    dict_sum({Json{{"a", "x"}}});
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "unsupported operand type(s) for +: 'int' and 'str'");
  }
  EXPECT_THROW(dict_mult({Json{{"a", 2}}, Json{{"a", nullptr}}}), TypeError);
  EXPECT_EQ(dict_mult({Json{{"a", "x"}}}), (Json{{"a", "x"}}));  // never multiplied
  EXPECT_THROW(dict_sum({Json::array({1})}), AttributeError);
}

TEST(DictMath, PowerIsCurrentTimesVoltagePerKey) {
  // The currents' keys decide the result: a is 2 * 230, b is 3 * 100, and the voltage c has no
  // current and is passed over.
  EXPECT_EQ(
      dump_json(calculate_power(Json{{"a", 2}, {"b", 3}}, Json{{"a", 230}, {"b", 100}, {"c", 7}})),
      R"({"a": 460, "b": 300})");
  EXPECT_EQ(dump_json(calculate_power(Json{{"L1", 16.5}}, Json{{"L1", 230}})), R"({"L1": 3795.0})");
  try {
    calculate_power(Json{{"a", 2}}, Json::object());
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "a");
  }
}

}  // namespace
}  // namespace dcf::toolbox
