#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/config/custom_schema.hpp"

namespace dcf::morlan::config::testing {

// What one load gives: the loaded record, or {"!": <error map>} when it is refused.
inline Json outcome(const CustomSchema& s, const Json& input) {
  try {
    return s.load(input);
  } catch (const schema::ValidationError& e) {
    return Json{{"!", e.messages()}};
  }
}

// Tables compare the JSON texts, so member order and 74 against 74.0 count.
// One row of a load table: the input and the expected outcome, both as JSON text.
struct LoadCase {
  const char* input;
  const char* expected;
};

inline void expect_loads(const CustomSchema& s, const std::vector<LoadCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(toolbox::dump_json(outcome(s, Json::parse(c.input))),
              toolbox::dump_json(Json::parse(c.expected)))
        << "input: " << c.input;
  }
}

// Dumps each input and compares with the expected record.
inline void expect_dumps(const CustomSchema& s, const std::vector<LoadCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(toolbox::dump_json(s.dump(Json::parse(c.input))),
              toolbox::dump_json(Json::parse(c.expected)))
        << "input: " << c.input;
  }
}

}  // namespace dcf::morlan::config::testing
