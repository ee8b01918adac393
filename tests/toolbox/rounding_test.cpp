#include "toolbox/rounding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::toolbox {
namespace {

TEST(Rounding, HalfEvenOnTheBinaryValue) {
  const std::tuple<double, int, const char*> cases[] = {
      {0.125, 2, "0.12"},   {0.375, 2, "0.38"},   {2.675, 2, "2.67"},    {1.005, 2, "1.0"},
      {0.005, 2, "0.01"},   {-0.125, 2, "-0.12"}, {-0.001, 2, "-0.0"},   {0.5, 0, "0.0"},
      {1.5, 0, "2.0"},      {2.5, 0, "2.0"},      {10.004, 2, "10.0"},   {10.005, 2, "10.01"},
      {12.345, 2, "12.35"}, {1e22, 2, "1e+22"},   {123.456, 0, "123.0"}, {7.5, 2, "7.5"},
  };
  for (const auto& [value, digits, text] : cases) {
    EXPECT_EQ(format_float(round_half_even(value, digits)), text) << value << " " << digits;
  }
  EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 2)));
  EXPECT_EQ(round_half_even(-std::numeric_limits<double>::infinity(), 2),
            -std::numeric_limits<double>::infinity());
  EXPECT_EQ(round_half_even(std::numeric_limits<double>::max(), 2),
            std::numeric_limits<double>::max());
  EXPECT_THROW(round_half_even(1.0, -1), ValueError);
}

}  // namespace
}  // namespace dcf::toolbox
