// A command's refusal in the body's names: what a route's field names turn a refusal of the
// supervisor's store into, before it is answered as the route's own refusals are.
#include <gtest/gtest.h>

#include "toolbox/json.hpp"
#include "webserver/blueprints/setup_tabs/route_convention.hpp"

namespace dcf::webserver::blueprints::setup_tabs {
namespace {

using toolbox::Json;

TEST(RouteConvention, ACommandsRefusalTakesTheBodysNames) {
  const FieldNames names{{"power", "value"}, {"wifi_static", ""}};
  const auto list = [](const char* message) { return Json::array({message}); };
  const struct {
    Json refusal;
    Json body_names;
  } cases[] = {
      {{{"power", list("too low")}}, {{"value", list("too low")}}},
      // The record's members are the body's own; a fault of the record as a whole is the body's.
      {{{"wifi_static", {{"static_ip", list("bad")}, {"mask", list("worse")}}}},
       {{"static_ip", list("bad")}, {"mask", list("worse")}}},
      {{{"wifi_static", list("Invalid input type.")}}, {{"_schema", list("Invalid input type.")}}},
      {{{"wifi_static", {{"_schema", list("whole")}, {"gateway", list("off")}}}},
       {{"_schema", list("whole")}, {"gateway", list("off")}}},
      // Names not listed stay; two that meet under one name keep both messages.
      {{{"dns_2", list("a")}, {"wifi_static", {{"dns_2", list("b")}}}},
       {{"dns_2", Json::array({"a", "b"})}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(body_error_map(c.refusal, names), c.body_names) << c.refusal;
  }
}

}  // namespace
}  // namespace dcf::webserver::blueprints::setup_tabs
