#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/fixtures/http_client.hpp"
#include "tests/webserver/framework/test_site.hpp"

namespace dcf::webserver::framework {
namespace {

using dcf::testing::HttpReply;
using dcf::testing::RawConnection;

// The reply to a request line written exactly as given.
HttpReply raw_get(std::uint16_t port, const std::string& target) {
  RawConnection connection(port);
  connection.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  return connection.read_response().value_or(HttpReply{});
}

TEST(StaticFiles, ServedFromBelowTheFolderOnly) {
  test::TestSite site;
  std::filesystem::create_directories(site.root() / "static/empty_dir");
  struct Case {
    const char* target;
    int status;
    const char* body;
    const char* type;
  };
  const Case cases[] = {
      {"/static/app.js", 200, "console.log('app');\n", "text/javascript; charset=utf-8"},
      {"/static/css/site.css", 200, "body { color: black; }\n", "text/css; charset=utf-8"},
      {"/static/css%2Fsite.css", 200, "body { color: black; }\n", "text/css; charset=utf-8"},
      {"/static/../secret.txt", 404, nullptr, nullptr},
      {"/static/%2e%2e/secret.txt", 404, nullptr, nullptr},
      {"/static/%2E%2E%2Fsecret.txt", 404, nullptr, nullptr},
      {"/static/css/../../secret.txt", 404, nullptr, nullptr},
      {"/static/./app.js", 404, nullptr, nullptr},
      {"/static//app.js", 404, nullptr, nullptr},
      {"/static/escape.txt", 404, nullptr, nullptr},  // a link pointing out of the folder
      {"/static/empty_dir", 404, nullptr, nullptr},   // no listing
      {"/static/css/", 404, nullptr, nullptr},
      {"/static/missing.js", 404, nullptr, nullptr},
      {"/static/app.js%00.png", 404, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply reply = raw_get(site.port(), c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.find("TOP-SECRET"), std::string::npos);
    if (c.body != nullptr) {
      EXPECT_EQ(reply.body, c.body);
      EXPECT_EQ(reply.header("Content-Type"), c.type);
      EXPECT_EQ(reply.header("Cache-Control"), std::nullopt);
    }
  }
}

// A Range header that reaches past the body (a file, or a page in memory) never has bytes beyond
// the body read or sent: the answer is cut off there, and the server goes on serving.
TEST(StaticFiles, ARangePastTheBodyReadsNothingBeyondIt) {
  test::TestSite site;
  const char* const targets[] = {"/static/app.js", "/static/missing.js", "/api/setup/who"};
  const char* const ranges[] = {"bytes=0-1999999", "bytes=2-5,0-1999999", "bytes=100-200"};
  for (const char* target : targets) {
    for (const char* range : ranges) {
      SCOPED_TRACE(std::string(target) + " " + range);
      RawConnection connection(site.port());
      ASSERT_TRUE(connection.send(std::string("GET ") + target +
                                  " HTTP/1.1\r\nHost: x\r\nRange: " + range + "\r\n\r\n"));
      EXPECT_TRUE(connection.ends());
    }
  }
  const HttpReply reply = raw_get(site.port(), "/static/app.js");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "console.log('app');\n");
}

// A page or reply of a session is kept by no browser: after log-out, "back" finds nothing.
TEST(StaticFiles, OnlyStaticFilesMayBeKeptByTheBrowser) {
  test::TestSite site;
  dcf::testing::Browser browser(site.port());
  EXPECT_EQ(browser.get("/").header("Cache-Control"), "no-store");  // the redirect to log in
  EXPECT_EQ(browser.get("/api/setup/login").header("Cache-Control"), "no-store");
  site.log_in(browser);
  for (const char* target : {"/", "/api/setup/who", "/api/setup/missing"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(browser.get(target).header("Cache-Control"), "no-store");
  }
  EXPECT_EQ(browser.get("/static/app.js").header("Cache-Control"), std::nullopt);
}

}  // namespace
}  // namespace dcf::webserver::framework
