#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fixtures/http_client.hpp"
#include "tests/webserver/framework/test_site.hpp"
#include "toolbox/json.hpp"

namespace dcf::webserver::framework {
namespace {

using dcf::testing::http_exchange;
using dcf::testing::HttpReply;

TEST(Routing, PrecedenceTypedSegmentsAndMethodsOverHttp) {
  test::TestSite site;
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;   // the JSON body, or "" to skip
    const char* allow;  // the Allow header, or "" when none is expected
  };
  const Case cases[] = {
      {"GET", "/open/items/5", 200, R"({"rule": "int", "args": {"item_id": 5}})", ""},
      {"GET", "/open/items/007", 200, R"({"rule": "int", "args": {"item_id": 7}})", ""},
      // A fixed segment beats a typed one; digits only make an int.
      {"GET", "/open/items/fixed", 200, R"({"rule": "fixed", "args": {}})", ""},
      {"GET", "/open/items/-1", 200, R"({"rule": "string", "args": {"name": "-1"}})", ""},
      {"GET", "/open/items/a", 200, R"({"rule": "string", "args": {"name": "a"}})", ""},
      {"GET", "/open/items/99999999999999999999", 200,
       R"({"rule": "string", "args": {"name": "99999999999999999999"}})", ""},
      // Decoded before matching: "%2F" is a slash, so no single segment matches.
      {"GET", "/open/items/a%2Fb", 404, "", ""},
      {"GET", "/open/items/a%20b", 200, R"({"rule": "string", "args": {"name": "a b"}})", ""},
      {"GET", "/open/items/", 404, "", ""},
      {"GET", "/open/files/a/b.txt", 200, R"({"rule": "path", "args": {"rest": "a/b.txt"}})", ""},
      {"GET", "/open/x/12", 200, R"({"rule": "pair", "args": {"name": "x", "number": 12}})", ""},
      {"GET", "/open/nothing", 404, "", ""},
      {"GET", "/open/post_only", 405, "", "POST, OPTIONS"},
      // "/open/<name>/<int:number>" serves this path too, for GET and PUT: the methods of
      // every rule of the path.
      {"DELETE", "/open/items/5", 405, "", "GET, HEAD, OPTIONS, PUT"},
      {"OPTIONS", "/open/items/5", 200, "", "GET, HEAD, OPTIONS, PUT"},
      {"PUT", "/open/items/5", 403, R"({"error": "The CSRF token is missing."})", ""},
      {"OPTIONS", "/open/items/fixed", 200, "", "GET, HEAD, OPTIONS"},
      {"OPTIONS", "/open/x/12", 200, "", "GET, PUT, HEAD, OPTIONS"},
      {"OPTIONS", "/open/nothing", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const HttpReply reply = http_exchange(site.port(), c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    if (*c.body != '\0') {
      EXPECT_EQ(reply.body, c.body);
    }
    if (*c.allow != '\0') {
      EXPECT_EQ(reply.header("Allow").value_or("(none)"), c.allow);
    } else {
      EXPECT_FALSE(reply.header("Allow"));
    }
  }
}

TEST(Routing, HeadFollowsGetWithoutBody) {
  test::TestSite site;
  const HttpReply get = http_exchange(site.port(), "GET", "/open/items/5");
  const HttpReply head = http_exchange(site.port(), "HEAD", "/open/items/5");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
  EXPECT_EQ(head.header("Content-Type"), "application/json");
}

TEST(Routing, EndpointsInRegistrationOrderStaticFirst) {
  test::TestSite site;
  std::vector<std::string> endpoints;
  for (const UrlRule& rule : site.app().url_map().rules()) {
    endpoints.push_back(rule.endpoint + " " + rule.pattern.text());
  }
  ASSERT_GE(endpoints.size(), 4u);
  EXPECT_EQ(endpoints[0], "static /static/<path:filename>");
  EXPECT_EQ(endpoints[1], "setup_entrypoint.main /");
  EXPECT_EQ(endpoints[2], "setup.login /api/setup/login");
  EXPECT_EQ(endpoints.back(), "open.pair /open/<name>/<int:number>");
  EXPECT_EQ(site.app().url_map().rules()[0].all_methods(),
            (std::vector<std::string>{"GET", "HEAD", "OPTIONS"}));
  EXPECT_EQ(site.app().url_for("open.item_by_number", {{"item_id", std::int64_t{5}}}),
            "/open/items/5");
  EXPECT_EQ(site.app().url_for("open.file", {{"rest", std::string("a b/c")}}),
            "/open/files/a%20b/c");
  EXPECT_THROW(site.app().url_for("open.nothing"), std::invalid_argument);
  EXPECT_THROW(PathPattern("/a/<float:x>"), std::invalid_argument);
  EXPECT_THROW(PathPattern("/a/<path:x>/b"), std::invalid_argument);
}

}  // namespace
}  // namespace dcf::webserver::framework
