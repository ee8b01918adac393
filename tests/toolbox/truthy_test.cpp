#include "toolbox/truthy.hpp"

#include <gtest/gtest.h>

namespace dcf::toolbox {
namespace {

// An answer's "error" is set only when it carries something: an empty text is no error.
TEST(Truthy, OnlyValuesThatCarrySomethingCount) {
  const struct {
    const char* text;
    bool set;
  } cases[] = {
      {"null", false}, {"false", false},         {"0", false},
      {"0.0", false},  {R"("")", false},         {"[]", false},
      {"{}", false},   {"true", true},           {"-1", true},
      {"0.5", true},   {R"("x")", true},         {R"(" ")", true},
      {"[0]", true},   {R"({"a": null})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truthy(Json::parse(c.text)), c.set) << c.text;
  }
}

}  // namespace
}  // namespace dcf::toolbox
