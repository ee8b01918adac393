#include <gtest/gtest.h>

#include <string>

#include "src/evse/tstates/state_table.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse::tstates {
namespace {

using toolbox::Json;

TEST(StateTable, LooksUpByNameWithItsFirstLetterRaised) {
  struct Case {
    Json name;
    std::string found;  // the class name, or the error text
  };
  const std::vector<Case> cases{
      {"T0", "T0"},
      {"t0", "T0"},
      {"tidle", "State Tidle does not exist"},
      {"TIDLE", "State TIDLE does not exist"},
      {"TIdle", "TIdle"},
      {"", "Invalid state "},
      {3, "Invalid state 3"},
      {nullptr, "Invalid state None"},
      {"T19", "State T19 does not exist"},
      {"T33", "State T33 does not exist"},
      {"T25", "T25"},
      {"t26", "T26"},
      {"T34", "T34"},
      {"get_state_class", "State Get_state_class does not exist"},
      {"TBase", "TBase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.dump());
    try {
      EXPECT_EQ(get_state_class(c.name).name, c.found);
    } catch (const StateLookupError& e) {
      EXPECT_EQ(std::string(e.what()), c.found);
    }
  }
}

TEST(StateTable, HoldsTheTwentyThreeStatesAndTheBase) {
  const std::vector<std::string> names{"TIdle", "T0",  "T1",  "T2",  "T3",  "T4",  "T5",  "T6",
                                       "T7",    "T8",  "T9",  "T10", "T11", "T12", "T13", "T14",
                                       "T15",   "T16", "T17", "T18", "T25", "T26", "T34"};
  for (const auto& name : names) {
    EXPECT_EQ(get_state_class(std::string_view(name)).name, name);
  }
  for (int n : {19, 20, 24, 27, 33}) {
    EXPECT_THROW(get_state_class(Json("T" + std::to_string(n))), StateLookupError);
  }
}

}  // namespace
}  // namespace dcf::evse::tstates
