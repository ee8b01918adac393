#include "toolbox/percent_encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace dcf::toolbox {
namespace {

TEST(PercentEncoding, DecodingTable) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},     {"pa%40ss%3awd", "pa@ss:wd"},
      {"%2F%2f", "//"},       {"%00x", std::string("\0x", 2)},
      {"100%", std::nullopt}, {"%4", std::nullopt},
      {"%G0", std::nullopt},  {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
  }
  const std::string all_bytes = [] {
    std::string text;
    for (int c = 0; c < 256; ++c) {
      text.push_back(static_cast<char>(c));
    }
    return text;
  }();
  EXPECT_EQ(percent_decode(percent_encode(all_bytes)), all_bytes);
}

}  // namespace
}  // namespace dcf::toolbox
