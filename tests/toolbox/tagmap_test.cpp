#include "toolbox/tagmap.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace dcf::toolbox {
namespace {

// The map is class-wide and never cleared: every test uses names of its own.

TEST(TagMap, UnknownNamesGiveNothing) {
  EXPECT_EQ(TagMap::get_tag("never_set"), std::nullopt);
  EXPECT_EQ(TagMap::get_cfg("NEVER_SET"), std::nullopt);
}

TEST(TagMap, LooksUpBothWaysFromTheConstantsTable) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> TAG_CFG = {{
      {"SERIAL_NUMBER", "serial_number"},
      {"MODEL", "charger_model"},
  }};
  TagMap::set_map(TAG_CFG);
  EXPECT_EQ(TagMap::get_tag("serial_number"), "SERIAL_NUMBER");
  EXPECT_EQ(TagMap::get_cfg("MODEL"), "charger_model");
  EXPECT_EQ(TagMap::get_cfg("model"), std::nullopt);  // case matters
  EXPECT_EQ(TagMap::get_tag("SERIAL_NUMBER"), std::nullopt);
}

TEST(TagMap, LaterPairsWinPerKeyAndOldReverseEntriesStay) {
  TagMap::set_map({{"DUP_TAG", "first_cfg"}, {"DUP_TAG", "second_cfg"}});
  EXPECT_EQ(TagMap::get_cfg("DUP_TAG"), "second_cfg");
  EXPECT_EQ(TagMap::get_tag("first_cfg"), "DUP_TAG");
  EXPECT_EQ(TagMap::get_tag("second_cfg"), "DUP_TAG");

  TagMap::set_map({{"TAG_ONE", "shared_cfg"}, {"TAG_TWO", "shared_cfg"}});
  EXPECT_EQ(TagMap::get_tag("shared_cfg"), "TAG_TWO");
  EXPECT_EQ(TagMap::get_cfg("TAG_ONE"), "shared_cfg");
  EXPECT_EQ(TagMap::get_cfg("TAG_TWO"), "shared_cfg");

  TagMap::set_map(std::vector<std::pair<std::string, std::string>>{{"MOVED", "old_cfg"}});
  TagMap::set_map({{"MOVED", "new_cfg"}});
  EXPECT_EQ(TagMap::get_cfg("MOVED"), "new_cfg");
  EXPECT_EQ(TagMap::get_tag("old_cfg"), "MOVED");

  TagMap::set_map(std::vector<std::pair<std::string, std::string>>{});
  EXPECT_EQ(TagMap::get_cfg("MOVED"), "new_cfg");
}

}  // namespace
}  // namespace dcf::toolbox
