#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/clock.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/webserver/framework/test_site.hpp"

namespace dcf::webserver::framework {
namespace {

using dcf::testing::Browser;
using dcf::testing::html_attribute_of;
using dcf::testing::HttpReply;

std::string form_token(const HttpReply& page) {
  return html_attribute_of(page.body, "name=\"csrf_token\"", "value").value_or("");
}

TEST(Sessions, CookieIsTheTokenAloneAndChangesAtLogInAndLogOut) {
  test::TestSite site;
  Browser browser(site.port());
  const HttpReply page = browser.get("/api/setup/login");
  ASSERT_EQ(page.status, 200);
  const std::vector<std::string> cookies = page.all("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  const std::string anonymous = browser.session();
  EXPECT_EQ(anonymous.size(), 43u);  // 256 random bits, URL-safe
  EXPECT_EQ(cookies[0], "session=" + anonymous + "; HttpOnly; Path=/; SameSite=Strict");

  site.log_in(browser);
  const std::string logged_in = browser.session();
  EXPECT_NE(logged_in, anonymous);
  EXPECT_EQ(browser.get("/api/setup/who").body, R"({"user": "alice"})");
  // The old token opens nothing any more.
  Browser stale(site.port());
  stale.set_session(anonymous);
  EXPECT_EQ(stale.get("/api/setup/who").status, 302);

  const HttpReply out = browser.get("/api/setup/logout");
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.header("Location"), "/api/setup/login");
  EXPECT_NE(browser.session(), logged_in);
  // A cookie replayed after log-out is anonymous.
  Browser replay(site.port());
  replay.set_session(logged_in);
  const HttpReply refused = replay.get("/api/setup/who");
  EXPECT_EQ(refused.status, 302);
  EXPECT_EQ(refused.header("Location"), "/api/setup/login?next=%2Fapi%2Fsetup%2Fwho");
  // Log-out without a log-in changes nothing.
  Browser anonymous_browser(site.port());
  EXPECT_EQ(anonymous_browser.get("/api/setup/logout").status, 302);
  EXPECT_EQ(anonymous_browser.session(), "");
}

TEST(Sessions, OneTimeMessagesAreShownOnce) {
  test::TestSite site;
  Browser browser(site.port());
  const HttpReply guarded = browser.get("/?tab=live");
  EXPECT_EQ(guarded.status, 302);
  EXPECT_EQ(guarded.header("Location"), "/api/setup/login?next=%2F%3Ftab%3Dlive");
  const std::string notice = "<p class=\"flash warning\">Please log in to access this page.</p>";
  EXPECT_NE(browser.get("/api/setup/login").body.find(notice), std::string::npos);
  EXPECT_EQ(browser.get("/api/setup/login").body.find(notice), std::string::npos);
  // Template values are escaped; markup that the program supplies is not.
  site.log_in(browser);
  const HttpReply main = browser.get("/");
  EXPECT_NE(main.body.find("<p>Hello &lt;you&gt;</p><div><b>bold</b></div>"), std::string::npos);
}

TEST(Sessions, CsrfHeaderOfStateChangingRequests) {
  test::TestSite site;
  Browser browser(site.port());
  const std::string token = site.log_in(browser);
  Browser other(site.port());
  const std::string other_token = site.log_in(other, "bob");
  ASSERT_FALSE(token.empty());
  ASSERT_NE(token, other_token);
  struct Case {
    std::optional<std::string> header;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {std::nullopt, 403, R"({"error": "The CSRF token is missing."})"},
      {"", 403, R"({"error": "The CSRF token is missing."})"},
      {"wrong", 403, R"({"error": "The CSRF token is invalid."})"},
      {token + "x", 403, R"({"error": "The CSRF token is invalid."})"},
      {other_token, 403, R"({"error": "The CSRF token is invalid."})"},
      {token, 200, R"({"echo": 1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    const int runs = site.view_runs();
    const HttpReply reply = browser.post_json("/api/setup/echo", "1", c.header);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(site.view_runs(), runs + (c.status == 200 ? 1 : 0));
  }
}

TEST(Sessions, FormTokenExpiresAnHourAfterItWasMade) {
  platform::ManualClock clock;
  const platform::ScopedClock use(clock);
  test::TestSite site;
  struct Case {
    const char* name;
    int wait_seconds;  // between loading the form and posting it
    bool accepted;
    const char* error;
  };
  const Case cases[] = {
      {"in time", 3600, true, ""},
      {"expired", 3601, false, "The CSRF token has expired."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Browser browser(site.port());
    const std::string token = form_token(browser.get("/api/setup/login"));
    // Keeps the anonymous session in use meanwhile.
    clock.advance(c.wait_seconds / 2.0);
    browser.get("/api/setup/login");
    clock.advance(c.wait_seconds - c.wait_seconds / 2.0);
    const HttpReply reply = browser.post_form(
        "/api/setup/login", {{"username", "u"}, {"password", "pw"}, {"csrf_token", token}});
    EXPECT_EQ(reply.status, c.accepted ? 302 : 200);
    if (!c.accepted) {
      EXPECT_NE(reply.body.find(std::string("<p class=\"error\">") + c.error), std::string::npos);
    }
  }
  Browser thief(site.port());
  Browser victim(site.port());
  const std::string stolen = form_token(victim.get("/api/setup/login"));
  thief.get("/api/setup/login");
  struct Refusal {
    const char* token;
    const char* error;
  };
  const Refusal refusals[] = {
      {"", "The CSRF token is missing."},
      {"123.abc", "The CSRF token is invalid."},
      {stolen.c_str(), "The CSRF token is invalid."},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.token);
    const HttpReply reply = thief.post_form(
        "/api/setup/login", {{"username", "u"}, {"password", "pw"}, {"csrf_token", r.token}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find(std::string("<p class=\"error\">") + r.error), std::string::npos);
  }
}

TEST(Sessions, StoreIsBoundedAndKeepsLoggedInSessions) {
  platform::ManualClock clock;
  const platform::ScopedClock use(clock);
  SessionStore store({.max_anonymous = 3, .max_logged_in = 2, .max_flashes = 2});
  const auto user = store.create("alice");
  std::vector<std::string> anonymous;
  for (int i = 0; i < 10; ++i) {
    anonymous.push_back(store.create(std::nullopt)->token());
  }
  EXPECT_EQ(store.size(), 4u);
  EXPECT_TRUE(store.find(user->token()));
  EXPECT_FALSE(store.find(anonymous[6]));
  EXPECT_TRUE(store.find(anonymous[9]));
  // An hour without use ends an anonymous session; half an hour ends a logged-in one, which
  // each use keeps.
  clock.advance(1799.0);
  EXPECT_TRUE(store.find(user->token()));
  clock.advance(1799.0);
  EXPECT_TRUE(store.find(user->token()));
  clock.advance(2.0);
  EXPECT_FALSE(store.find(anonymous[9]));
  EXPECT_TRUE(store.find(user->token()));
  clock.advance(1800.0);
  EXPECT_FALSE(store.find(user->token()));
  // A new log-in's sweep removes an expired one that nobody asked for again.
  const auto idle = store.create("bob");
  clock.advance(1800.0);
  store.create("carol");
  EXPECT_EQ(store.size(), 1u);
  EXPECT_FALSE(store.find(idle->token()));
  // Messages per session are bounded: the oldest go first.
  for (const char* m : {"one", "two", "three"}) {
    user->flash("info", m);
  }
  const std::vector<Flash> kept = user->take_flashes();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].message, "two");
  EXPECT_TRUE(user->take_flashes().empty());
}

// Counts what a session's companion is told.
struct CountingCompanion : SessionCompanion {
  void used() override { ++uses; }
  void ended() override { ++ends; }
  int uses = 0;
  int ends = 0;
};

// A companion is told of each use of its session and, once, of its end however it comes: log-out,
// idle end (seen when the session is next looked for, or swept at a new log-in), or room made
// for a new one. An ended session takes no companion.
TEST(Sessions, CompanionsAreToldOfEachUseAndOfTheEnd) {
  platform::ManualClock clock;
  const platform::ScopedClock use(clock);
  SessionStore store({.max_logged_in = 2});
  const auto attach = [](Session& session) {
    auto companion = std::make_shared<CountingCompanion>();
    EXPECT_EQ(session.companion("counting", [&] { return companion; }), companion);
    // Attached once: a second asks for the same.
    EXPECT_EQ(session.companion("counting", [] { return std::make_shared<CountingCompanion>(); }),
              companion);
    return companion;
  };
  const auto logged_out = store.create("alice");
  const auto alice = attach(*logged_out);
  store.find(logged_out->token());
  store.find(logged_out->token());
  store.end(*logged_out);
  store.end(*logged_out);
  EXPECT_EQ(alice->uses, 2);
  EXPECT_EQ(alice->ends, 1);
  EXPECT_EQ(logged_out->companion("late", [] { return std::make_shared<CountingCompanion>(); }),
            nullptr);

  const auto idle = store.create("bob");
  const auto bob = attach(*idle);
  clock.advance(1800.0);
  EXPECT_FALSE(store.find(idle->token()));
  EXPECT_EQ(bob->ends, 1);

  const auto swept = store.create("carol");
  const auto carol = attach(*swept);
  clock.advance(1800.0);
  const auto first = store.create("dave");
  EXPECT_EQ(carol->ends, 1);
  const auto dave = attach(*first);
  store.create("erin");
  EXPECT_EQ(dave->ends, 0);
  store.create("frank");  // beyond the cap: the least recently used goes
  EXPECT_EQ(dave->ends, 1);
  EXPECT_EQ(dave->uses, 0);
}

}  // namespace
}  // namespace dcf::webserver::framework
