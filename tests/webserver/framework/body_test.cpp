#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures/files.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/webserver/framework/test_site.hpp"
#include "toolbox/json.hpp"

namespace dcf::webserver::framework {
namespace {

using dcf::testing::Browser;
using dcf::testing::http_request_text;
using dcf::testing::HttpReply;
using dcf::testing::RawConnection;

constexpr std::size_t kMiB = 1 << 20;

TEST(Body, StrictJsonReader) {
  test::TestSite site;
  Browser browser(site.port());
  const std::string token = site.log_in(browser);
  struct Case {
    const char* content_type;
    const char* body;
    int status;
    const char* reply;
  };
  const Case cases[] = {
      {"application/json", R"({"a": [1, 2.5, null]})", 200, R"({"echo": {"a": [1, 2.5, null]}})"},
      {"application/json; charset=utf-8", "7", 200, R"({"echo": 7})"},
      {"application/problem+json", "\"x\"", 200, R"({"echo": "x"})"},
      {"text/plain", "{}", 415, ""},
      {"application/x-www-form-urlencoded", "a=1", 415, ""},
      {"application/json", "{", 400, ""},
      {"application/json", "{} x", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.content_type) + " " + c.body);
    const HttpReply reply =
        browser.request("POST", "/api/setup/echo",
                        {{"Content-Type", c.content_type}, {"X-CSRF-Token", token}}, c.body);
    EXPECT_EQ(reply.status, c.status);
    if (*c.reply != '\0') {
      EXPECT_EQ(reply.body, c.reply);
    }
  }
}

TEST(Body, JsonBodyAtTheLimitAndOneByteOver) {
  test::TestSite site;
  Browser browser(site.port());
  const std::string token = site.log_in(browser);
  const std::string at_limit = "\"" + std::string(kMiB - 2, 'a') + "\"";
  const HttpReply ok = browser.post_json("/api/setup/echo", at_limit, token);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body.size(), at_limit.size() + std::string(R"({"echo": })").size());

  const int runs = site.view_runs();
  RawConnection over(site.port());
  over.send(http_request_text("POST", "/api/setup/echo",
                              {{"Cookie", "session=" + browser.session()},
                               {"X-CSRF-Token", token},
                               {"Content-Type", "application/json"}},
                              "\"" + std::string(kMiB - 1, 'a') + "\""));
  const auto reply = over.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(over.ends());

  // Without a length, as chunks: stopped at the limit all the same.
  RawConnection chunked(site.port());
  const std::string chunk(kMiB / 2, 'b');
  std::string text =
      "POST /api/setup/echo HTTP/1.1\r\nHost: x\r\nCookie: session=" + browser.session() +
      "\r\nX-CSRF-Token: " + token +
      "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    text += size + chunk + "\r\n";
  }
  text += "0\r\n\r\n";
  chunked.send(text);
  const auto chunked_reply = chunked.read_response();
  ASSERT_TRUE(chunked_reply);
  EXPECT_EQ(chunked_reply->status, 413);
  EXPECT_EQ(site.view_runs(), runs);
}

TEST(Body, AnonymousClientsAnnouncingHugeBodiesAreAnsweredAtOnceAndClosed) {
  test::TestSite site;
  Browser browser(site.port());
  site.log_in(browser);
  std::vector<std::unique_ptr<RawConnection>> announcers;
  for (int i = 0; i < 10; ++i) {
    auto connection = std::make_unique<RawConnection>(site.port());
    dcf::testing::HttpHeaders headers{{"Content-Type", "multipart/form-data; boundary=xyz"},
                                      {"Content-Length", "104857600"}};
    if (i % 2 == 1) {
      headers.emplace_back("Expect", "100-continue");
    }
    connection->send(http_request_text("POST", "/api/setup/upload?x=1", headers));
    announcers.push_back(std::move(connection));
  }
  // The logged-in request is answered while the ten are open.
  EXPECT_EQ(browser.get("/api/setup/who").body, R"({"user": "alice"})");
  for (auto& connection : announcers) {
    const auto reply = connection->read_response();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 302);
    EXPECT_EQ(reply->header("Location"), "/api/setup/login?next=%2Fapi%2Fsetup%2Fupload%3Fx%3D1");
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(connection->ends());
  }
  EXPECT_EQ(site.view_runs(), 0);
}

TEST(Body, UploadStreamedToDiskUpToTheContentLimit) {
  test::TestSite site;
  Browser browser(site.port());
  const std::string token = site.log_in(browser);
  const std::string head =
      "--xyz\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nfirmware\r\n"
      "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"pkg.zip\"\r\n"
      "Content-Type: application/zip\r\n\r\n";
  const std::string tail = "\r\n--xyz--\r\n";
  const std::size_t limit = 104857600;
  const std::size_t content = limit - head.size() - tail.size();
  std::string body = head;
  body.append(content, 'z');
  body += tail;
  ASSERT_EQ(body.size(), limit);
  const dcf::testing::HttpHeaders headers{{"Content-Type", "multipart/form-data; boundary=xyz"},
                                          {"X-CSRF-Token", token}};
  const HttpReply reply = browser.request("POST", "/api/setup/upload", headers, body);
  ASSERT_EQ(reply.status, 200);
  const toolbox::Json got = toolbox::parse_json(reply.body);
  ASSERT_EQ(got["files"].size(), 1u);
  EXPECT_EQ(got["files"][0]["name"], "file");
  EXPECT_EQ(got["files"][0]["filename"], "pkg.zip");
  EXPECT_EQ(got["files"][0]["size"], content);
  EXPECT_EQ(got["files"][0]["on_disk"], content);
  EXPECT_EQ(got["fields"], toolbox::Json({{"note", "firmware"}}));
  // The temporary file goes once its request has been answered.
  const std::string temporary = got["files"][0]["path"].get<std::string>();
  EXPECT_TRUE(dcf::testing::wait_until([&] { return !std::filesystem::exists(temporary); }));

  RawConnection over(site.port());
  over.send(http_request_text("POST", "/api/setup/upload",
                              {{"Cookie", "session=" + browser.session()},
                               {"X-CSRF-Token", token},
                               {"Content-Type", "multipart/form-data; boundary=xyz"},
                               {"Content-Length", std::to_string(limit + 1)}}));
  const auto refused = over.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_TRUE(over.ends());
}

}  // namespace
}  // namespace dcf::webserver::framework
