#include <gtest/gtest.h>

#include "sim/central_system/record.hpp"

namespace dcf::sim::central_system {
namespace {

TEST(CentralSystemRecordForm, ShowsTheAuthorizationByItsSchemeAndUserNameOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"Basic Q1BfMTpzM2NyZXQ=", R"({"scheme": "Basic", "user": "CP_1"})"},  // CP_1:s3cret
      {"basic Q1BfMTpzM2NyZXQ=", R"({"scheme": "basic", "user": "CP_1"})"},
      {"Basic Q1A6YTpi", R"({"scheme": "Basic", "user": "CP"})"},      // CP:a:b
      {"Basic bm9jb2xvbg==", R"({"scheme": "Basic", "user": null})"},  // nocolon
      {"Basic !!!!", R"({"scheme": "Basic", "user": null})"},
      {"Basic Q1BfMTpzM2NyZXQ", R"({"scheme": "Basic", "user": null})"},  // cut short
      {"Bearer abc.def", R"({"scheme": "Bearer"})"},
      {"Basic", R"({"scheme": "Basic"})"},
  };
  for (const auto& [header, shown] : cases) {
    EXPECT_EQ(toolbox::dump_json(describe_authorization(header)), shown) << header;
  }
}

}  // namespace
}  // namespace dcf::sim::central_system
