// The set-up log-in over real HTTP: this process serves the web application and calls the
// command API, whose listener (with its commands and the station's store on the Redis pair)
// runs in a forked supervisor-side process.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/chargebox.hpp"
#include "api/command_registry.hpp"
#include "config/password_hash.hpp"
#include "platform/clock.hpp"
#include "redis_utils/pubsub.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/emulation.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/process_stop.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/src/config/station_store.hpp"
#include "tests/webserver/web_fixture.hpp"
#include "webserver/blueprints/user.hpp"
#include "webserver/framework/application.hpp"
#include "webserver/framework/login.hpp"
#include "webserver/webapp.hpp"

namespace dcf::webserver {
namespace {

using dcf::testing::Browser;
using dcf::testing::html_attribute_of;
using dcf::testing::HttpReply;
using toolbox::Json;

// SetUp waits for the child's subscription to this channel, and the test's own subscription counts
// the requests on it.
constexpr const char* kRequests = "evse_command_req";
constexpr const char* kMaster = "master";
constexpr const char* kMasterPass = "M4STER-PASS-for-tests";  // test_fixture's WebAppData

// Both sides of the channel use this one list: the supervisor child that runs the commands and the
// caller in this process. A log-in reads the user name and the password with the first command;
// the tests change the password with the second.
void register_login_commands(api::ChargeboxApi& api) {
  api.register_command<api::GetConfigCommand>();
  api.register_command<api::SetConfigCommand>();
}

// The provider's groups: the guarded main page and "/who", and the log-in routes.
std::vector<framework::Blueprint> login_blueprints(const api::ChargeboxApi& api,
                                                   std::shared_ptr<LoginLimiter> limiter) {
  // Has no path prefix, so its page is exactly "/", the place where a log-in without a usable
  // "next" lands.
  framework::Blueprint entry("setup_entrypoint");
  entry.route("/", {"GET"}, "main",
              [](framework::Request&) { return framework::html_response("<p>main</p>"); });
  framework::Blueprint setup("setup", "/api/setup");
  blueprints::register_shared_user_routes(setup, std::move(limiter), &api);
  // Reads current_user() without a check, because the guard redirects a browser that is not logged
  // in before the handler runs. The tests use it to see who a session belongs to, if anyone.
  setup.route("/who", {"GET"}, "who", [](framework::Request& request) {
    return framework::json_response({{"user", request.current_user()->get_id()}});
  });
  return {entry, setup};
}

// Sets up three parties for each test: a child process that runs the commands, a command API
// object in this process that the web application calls, and a plain subscriber that counts what
// passes between the two. A test calls serve() first and makes its browsers after it, because the
// port is known only then.
class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    // The supervisor's side is forked from this process, which serves the pages on threads.
    DCF_SKIP_UNDER_EMULATOR(dcf::testing::FORK_OF_THREADED_PROCESS);
    // Emptied before the store is initialised, so that a password or user name written by one test
    // does not reach the next.
    dcf::testing::RedisPair::get().flush_all();
    store = &morlan::config::testing::station_store();
    store->initialize();
    // Made before the fork, with its listener already shut down, so that the single subscriber
    // awaited below is the child.
    caller = make_caller({});
    // The supervisor's side: the real listener and commands, in a process of its own.
    supervisor = dcf::testing::Child(dcf::testing::start_child([] {
      api::ChargeboxApi listener;
      register_login_commands(listener);  // before the subscription that the test waits for
      listener.initialize(std::make_unique<redis_utils::RedisInterface>(
          dcf::testing::RedisPair::get().volatile_socket()));
      // pause() returns whenever a signal handler has run, hence the loop. The child never leaves
      // it and ends when TearDown kills it; the return after it only gives the lambda its int
      // result.
      for (;;) {
        ::pause();
      }
      return 0;
    }));
    ASSERT_TRUE(supervisor.running());
    // Redis answers NUMSUB with the channel name and an integer, and ":1\r\n" is that integer when
    // there is one subscriber. Without the wait, a log-in could publish its request before the
    // child listens, and nobody would answer it.
    ASSERT_TRUE(dcf::testing::wait_until([] {
      return dcf::testing::RedisPair::get()
                 .volatile_server()
                 .command({"PUBSUB", "NUMSUB", kRequests})
                 .find(":1\r\n") != std::string::npos;
    }));
    // Subscribed only after the wait, since this second subscriber would turn the awaited count of
    // 1 into 2.
    requests = std::make_unique<redis_utils::PubSub>(volatile_ri.pubsub({}));
    volatile_ri.subscribe_to_channel(kRequests, *requests);
  }

  // The web application stops first, so that no page is still asking the supervisor when the child
  // is killed.
  void TearDown() override {
    stop_serving();
    supervisor.kill_and_wait();
  }

  // A command API object that only calls: its own listener is stopped at once.
  static std::unique_ptr<api::ChargeboxApi> make_caller(api::ApiConfig config) {
    auto api = std::make_unique<api::ChargeboxApi>(std::move(config));
    api->initialize(std::make_unique<redis_utils::RedisInterface>(
        dcf::testing::RedisPair::get().volatile_socket()));
    register_login_commands(*api);
    // Comes last, after the listener was started by initialize(); the object can still send
    // commands afterwards. A listener left running here would be a second subscriber beside the
    // child.
    api->shutdown();
    return api;
  }

  // Serves the web application in this process with `api` for its log-ins.
  void serve(const api::ChargeboxApi& api,
             std::shared_ptr<LoginLimiter> limiter = std::make_shared<LoginLimiter>()) {
    // Each call without a limiter gets a new one, so failed log-ins counted in one test do not
    // block an address in another.
    WebAppData data = folders.data(0);
    data.shared_ui_resources_template_path = DCF_SOURCE_DIR "/resources/ui_resources/templates";
    web = std::make_unique<WebApp>(
        std::make_unique<test::RecordingProvider>(data, login_blueprints(api, std::move(limiter)),
                                                  std::make_shared<std::vector<std::string>>()));
    web->server_app().start();
    // Read back once the server has started; each Browser of the tests is built with this number.
    port = web->server_app().port();
    log = std::make_unique<dcf::testing::LogCapture>("WebApp");
  }

  void stop_serving() {
    // There is nothing to stop when the test was skipped or failed before serve(). The reset at
    // the end leaves the pointer null, so a second call does nothing.
    if (web) {
      web->server_app().stop();
      web->server_app().finish();
      web.reset();
    }
  }

  // The requests sent on the command channel since the last call.
  int sent_requests(int expected) {
    // Counts in two steps: it waits patiently for the expected number, then briefly for surplus
    // ones. With 2 expected and 3 sent, the first loop ends at 2, the second adds 1 and the result
    // is 3, so a request too many is noticed as well as one too few. With 0 expected only the
    // short wait takes place.
    int n = 0;
    while (n < expected) {
      const auto message = requests->get_message(10.0);
      if (!message) {
        return n;
      }
      // The subscription's own confirmation also arrives through get_message(), with another type,
      // and must not be counted as a request.
      n += message->type == "message" ? 1 : 0;
    }
    while (const auto extra = requests->get_message(0.2)) {
      n += extra->type == "message" ? 1 : 0;
    }
    return n;
  }

  // The log lines of the log-in itself (the request and response lines left out).
  std::vector<std::string> login_lines() const {
    std::vector<std::string> lines;
    // A log-in loads a page and posts a form, and both leave request and response lines. Dropping
    // those by their prefix leaves what the log-in code itself wrote.
    for (const std::string& line : log->messages()) {
      if (!line.starts_with("Request - ") && !line.starts_with("Response - ")) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  // Posts the log-in form with the token of a freshly loaded page.
  HttpReply post_login(Browser& browser, const std::string& username, const std::string& password,
                       const std::string& query = "") {
    // The query goes on the page load and on the post alike, as the target is read from the URL
    // and not from a form field. A browser that is already logged in gets a redirect here instead
    // of the form, so its token would be empty; the session test therefore posts in its own way.
    const HttpReply page = browser.get("/api/setup/login" + query);
    const std::string token =
        html_attribute_of(page.body, "name=\"csrf_token\"", "value").value_or("");
    return browser.post_form("/api/setup/login" + query, {{"username", username},
                                                          {"password", password},
                                                          {"csrf_token", token},
                                                          {"submit", "Access"}});
  }

  // The one-time messages the next page shows, as "category: message".
  static std::vector<std::string> flashes(Browser& browser) {
    // Loading the page uses the messages up, so a second call does not find them again. After a
    // successful log-in the page is a redirect, and the list is empty.
    const std::string page = browser.get("/api/setup/login").body;
    std::vector<std::string> found;
    const std::string marker = "<p class=\"flash flash-";
    // From <p class="flash flash-warning" role="alert">Text</p> this takes "warning", up to the
    // quote that closes the class, and then "Text", after the next ">". Searching for that ">"
    // from the quote onwards skips further attributes such as the role. The result is "warning:
    // Text".
    for (std::size_t at = page.find(marker); at != std::string::npos;
         at = page.find(marker, at + 1)) {
      const std::size_t category_end = page.find('"', at + marker.size());
      const std::size_t text = page.find('>', category_end) + 1;
      found.push_back(page.substr(at + marker.size(), category_end - at - marker.size()) + ": " +
                      page.substr(text, page.find("</p>", text) - text));
    }
    return found;
  }

  void store_raw(const std::string& pty, const std::string& text) {
    // Writes the key directly, past the command and the store's own setter, so nothing is hashed
    // and no request is counted. With conversion off the text is kept as given: "null" becomes a
    // stored null and not a quoted string.
    persistent_ri.set("cfg:NETWORK." + pty, Json(text), {.conversion = false});
  }

  // Not owned: this is the address of the object that station_store() returns by reference. The
  // tests use it to look at stored values without sending a request.
  config::ConfigHandler* store = nullptr;
  // Commands and their channel run over the volatile server; the settings, such as the user name
  // and password, are on the persistent one.
  const redis_utils::RedisInterface volatile_ri{dcf::testing::RedisPair::get().volatile_socket()};
  const redis_utils::RedisInterface persistent_ri{
      dcf::testing::RedisPair::get().persistent_socket()};
  std::unique_ptr<api::ChargeboxApi> caller;
  dcf::testing::Child supervisor;
  std::unique_ptr<redis_utils::PubSub> requests;
  test::WebFolders folders;
  std::unique_ptr<WebApp> web;
  std::uint16_t port = 0;
  std::unique_ptr<dcf::testing::LogCapture> log;
};

// The rows run in order on one store, and each starts from what the earlier ones left: the
// password set in the fourth row is the one that the later rows with a digits-only user name rely
// on. The request count shows how far a log-in went. The master pair is settled with 0 requests,
// while any other pair costs 2, one for the user name and one for the password, even when the name
// is already wrong.
TEST_F(Login, CredentialsTable) {
  serve(*caller);
  struct Case {
    const char* name;
    std::function<void()> stored;  // what the store holds
    const char* username;
    const char* password;
    const char* location;
    std::vector<std::string> lines;
    std::vector<std::string> messages;
    int requests;
  };
  // Returns the action instead of running it, so that it takes effect when its row's turn comes.
  // It also takes its own request off the subscriber; otherwise the row would count 3 instead of
  // the 2 of its log-in.
  const auto set_pass = [&](const char* pass) {
    return [this, pass] {
      caller->call(api::SetConfigCommand("NETWORK", "user_pass", pass));
      sent_requests(1);
    };
  };
  const std::vector<Case> cases = {
      {"master pair",
       nullptr,
       kMaster,
       kMasterPass,
       "/",
       {"Log in successful. User master has logged in."},
       {},
       0},
      {"master name, wrong password",
       nullptr,
       kMaster,
       "not-the-master",
       "/api/setup/login",
       {"Can not log in. Wrong credentials"},
       {"warning: Invalid email or password."},
       2},
      {"the default pair",
       nullptr,
       "admin",
       "vorpz",
       "/",
       {"Log in successful. User admin has logged in."},
       {},
       2},
      {"a password set through the command",
       set_pass("n3w-password"),
       "admin",
       "n3w-password",
       "/",
       {"Log in successful. User admin has logged in."},
       {},
       2},
      {"the old password after it",
       nullptr,
       "admin",
       "vorpz",
       "/api/setup/login",
       {"Can not log in. Wrong credentials"},
       {"warning: Invalid email or password."},
       2},
      {"a user name of digits only",
       [this] { store_raw("user_id", "12345"); },
       "12345",
       "n3w-password",
       "/",
       {"Log in successful. User 12345 has logged in."},
       {},
       2},
      {"a wrong user name",
       nullptr,
       "1234",
       "n3w-password",
       "/api/setup/login",
       {"Can not log in. Wrong credentials"},
       {"warning: Invalid email or password."},
       2},
  };
  // A stored null is no value to the store, which answers the property's default ("admin").
  const std::vector<const char*> missing_users = {"0", "false", "[]", "{}"};
  int address = 10;
  const auto run = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    // The store is prepared before the log is cleared, so that lines written by the preparation
    // are not taken for those of the log-in.
    if (c.stored) {
      c.stored();
    }
    Browser browser(port, "127.0.0." + std::to_string(++address));
    log->clear();
    const HttpReply reply = post_login(browser, c.username, c.password);
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.header("Location"), c.location);
    EXPECT_EQ(sent_requests(c.requests), c.requests);
    EXPECT_EQ(login_lines(), c.lines);
    // Comes last because it loads one more page, which would add to the log.
    EXPECT_EQ(flashes(browser), c.messages);
  };
  for (const Case& c : cases) {
    run(c);
  }
  // Each of these texts is a JSON value that counts as no user name. The log-in still sends both
  // requests, but it stops at the user name, so the password typed here plays no part.
  for (const char* text : missing_users) {
    SCOPED_TRACE(text);
    run({"missing user name",
         [&] { store_raw("user_id", text); },
         "admin",
         "vorpz",
         "/api/setup/login",
         {"Can not log in. Could not get user from DB."},
         {"danger: Could not retrieve user"},
         2});
  }
  // The name falls back to its default, while the password is still the one set in the fourth row
  // of the table.
  run({"a stored null",
       [&] { store_raw("user_id", "null"); },
       "admin",
       "n3w-password",
       "/",
       {"Log in successful. User admin has logged in."},
       {},
       2});
  run({"missing password",
       [&] {
         // Puts a usable name back first; otherwise the log-in would stop at the user name and not
         // reach the empty password.
         store_raw("user_id", "admin");
         store_raw("user_pass", "");
       },
       "admin",
       "vorpz",
       "/api/setup/login",
       {"Can not log in. Could not get password from DB."},
       {"danger: Could not retrieve password"},
       2});
  // A plain password that an older release stored: hashed at the next start, still accepted.
  run({"a plain password of an older store",
       [&] {
         store_raw("user_pass", "plain-old-1");
         // Initialising the store again stands for the next start and replaces the plain text with
         // its hash. The value is then read through the store itself, so the 2 expected requests
         // are those of the log-in alone.
         store->initialize();
         const Json stored = store->get_config("NETWORK", "user_pass");
         EXPECT_TRUE(stored.get<std::string>().starts_with("$argon2id$"));
       },
       "admin",
       "plain-old-1",
       "/",
       {"Log in successful. User admin has logged in."},
       {},
       2});
  // A new password is hashed whatever it looks like.
  const char* hash_like = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
  run({"a new password that looks like a stored hash",
       [&] {
         // Builds the action and runs it at once. If the text were taken for a finished hash and
         // stored unchanged, the log-in below would compare the typed text with a hash of
         // something else and fail; it succeeds because the text itself was hashed.
         set_pass(hash_like)();
         EXPECT_NE(store->get_config("NETWORK", "user_pass"), hash_like);
       },
       "admin",
       hash_like,
       "/",
       {"Log in successful. User admin has logged in."},
       {},
       2});
  // A password in the clear that an older release left in the store, not yet hashed.
  run({"a plain password in the store",
       [&] { store_raw("user_pass", "plain-old-2"); },
       "admin",
       "plain-old-2",
       "/",
       {"Log in successful. User admin has logged in."},
       {},
       2});
}

// A form that fails its own checks is shown again with status 200. No credentials are read, so
// there is no request, no log line and no one-time message.
TEST_F(Login, FormRefusalsShowThePageAndLogNothing) {
  // Put in place before serve(), so that the server's sessions and tokens are timed by this clock
  // from the beginning.
  platform::ManualClock clock;
  const platform::ScopedClock use(clock);
  serve(*caller);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;  // "TOKEN": the page's token
    std::string error;
  };
  // One character over the upper limit of 64, just as the three-character password is one under
  // the lower limit of 4.
  const std::string long_password(65, 'p');
  const std::vector<Case> cases = {
      {"empty user name", {{"username", ""}, {"password", "vorpz"}}, "This field is required."},
      {"empty password", {{"username", "admin"}, {"password", ""}}, "This field is required."},
      {"3 characters",
       {{"username", "admin"}, {"password", "abc"}},
       "Field must be between 4 and 64 characters long."},
      {"65 characters",
       {{"username", "admin"}, {"password", long_password}},
       "Field must be between 4 and 64 characters long."},
      {"token missing",
       {{"username", "admin"}, {"password", "vorpz"}, {"csrf_token", ""}},
       "The CSRF token is missing."},
      {"token of another session",
       {{"username", "admin"}, {"password", "vorpz"}, {"csrf_token", "OTHER"}},
       "The CSRF token is invalid."},
      {"token expired",
       {{"username", "admin"}, {"password", "vorpz"}, {"csrf_token", "OLD"}},
       "The CSRF token has expired."},
  };
  // A second session, needed only for its token: a genuine one, but issued to somebody else.
  Browser other(port, "127.0.1.1");
  const std::string other_token =
      html_attribute_of(other.get("/api/setup/login").body, "name=\"csrf_token\"", "value").value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each row, but the same address throughout. The sixth and seventh rows
    // still get 200 and not 429, so a refused form does not count as a failed log-in.
    Browser browser(port, "127.0.1.2");
    const std::string token =
        html_attribute_of(browser.get("/api/setup/login").body, "name=\"csrf_token\"", "value")
            .value();
    std::vector<std::pair<std::string, std::string>> fields = c.fields;
    bool has_token = false;
    for (auto& [name, value] : fields) {
      if (name == "csrf_token") {
        has_token = true;
        // "OTHER" becomes the second session's token and "OLD" this session's own, taken before
        // the clock moves. Any other value, here the empty one, is sent as it stands.
        value = value == "OTHER" ? other_token : value == "OLD" ? token : value;
      }
    }
    // Rows about the user name or password get a valid token, so that the field under test is the
    // only thing refused.
    if (!has_token) {
      fields.emplace_back("csrf_token", token);
    }
    // The token ends up 1800 + 1801 = 3601 seconds old. The page load in between means the session
    // was last used only 1801 seconds ago, so the token expires while its session is still alive,
    // and the message is the one for an expired token.
    if (std::string(c.name) == "token expired") {
      clock.advance(1800.0);
      browser.get("/api/setup/login");  // keeps the session in use
      clock.advance(1801.0);
    }
    log->clear();
    const HttpReply reply = browser.post_form("/api/setup/login", fields);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("<p class=\"fieldError\">" + c.error + "</p>"), std::string::npos);
    EXPECT_EQ(reply.body.find("<p class=\"flash"), std::string::npos);  // no one-time message
    EXPECT_EQ(login_lines(), std::vector<std::string>{});
    EXPECT_EQ(sent_requests(0), 0);
  }
}

TEST_F(Login, NextIsFollowedOnlyToALocalPath) {
  serve(*caller);
  struct Case {
    const char* query;
    const char* location;
  };
  // Only a path on this host is followed, with its own query kept. "//host" and a full URL lead to
  // another host, and browsers read "/\" like "//". A "javascript:" target is no path at all, and
  // the decoded line break in the last row would otherwise start a new header in the reply. All of
  // these fall back to "/".
  const Case cases[] = {
      {"", "/"},
      {"?next=", "/"},
      {"?next=%2Fapi%2Fsetup%2Fwho%3Fa%3D1%26b%3D2", "/api/setup/who?a=1&b=2"},
      {"?next=%2F%2Fevil.example", "/"},
      {"?next=http%3A%2F%2Fevil.example%2F", "/"},
      {"?next=%2F%5Cevil.example", "/"},
      {"?next=javascript%3Aalert(1)", "/"},
      {"?next=%2Fa%0D%0ALocation%3A%20http%3A%2F%2Fx", "/"},
  };
  int address = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Browser browser(port, "127.0.2." + std::to_string(++address));
    // The master pair is used because it needs no answer from the store; the test is about the
    // target alone.
    const HttpReply reply = post_login(browser, kMaster, kMasterPass, c.query);
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.header("Location"), c.location);
  }
  // A failed log-in drops "next": the good one after it lands on the main page.
  Browser browser(port, "127.0.2.99");
  // The redirect after the failure names the log-in page without the query, and the target is not
  // remembered in the session either.
  const HttpReply failed = post_login(browser, kMaster, "wrong", "?next=%2Fapi%2Fsetup%2Fwho");
  EXPECT_EQ(failed.header("Location"), "/api/setup/login");
  EXPECT_EQ(post_login(browser, kMaster, kMasterPass).header("Location"), "/");
}

TEST_F(Login, SessionsAcrossLogInAndLogOut) {
  serve(*caller);
  Browser browser(port, "127.0.3.1");
  // The guard's notice.
  const HttpReply guarded = browser.get("/api/setup/who");
  EXPECT_EQ(guarded.header("Location"), "/api/setup/login?next=%2Fapi%2Fsetup%2Fwho");
  EXPECT_EQ(flashes(browser),
            std::vector<std::string>{"warning: Please log in to access this page."});
  // Log-out without a log-in.
  const HttpReply out = browser.get("/api/setup/logout");
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.header("Location"), "/api/setup/login");

  // The browser already has a session from the pages above. Logging in must replace it, so that a
  // session value known before the log-in is worth nothing after it.
  const std::string before = browser.session();
  ASSERT_EQ(post_login(browser, "admin", "vorpz").status, 302);
  EXPECT_NE(browser.session(), before);
  // A change of the configured pair leaves the open log-in open.
  caller->call(api::SetConfigCommand("NETWORK", "user_pass", "changed-pass"));
  // The session carries the log-in by itself: the page still answers although the configured
  // password is now a different one.
  EXPECT_EQ(browser.get("/api/setup/who").body, R"({"user": "admin"})");
  // Opening the log-in page sends the logged-in browser on, its session as it was.
  log->clear();
  const std::string logged_in = browser.session();
  // An open log-in is sent on by the same rule as a fresh one: a local path is followed, another
  // host becomes "/". The session value and the log must stay untouched by this.
  for (const auto& [query, location] :
       {std::pair{"", "/"}, std::pair{"?next=%2Fapi%2Fsetup%2Fwho", "/api/setup/who"},
        std::pair{"?next=%2F%2Fevil.example", "/"}}) {
    const HttpReply opened = browser.get(std::string("/api/setup/login") + query);
    EXPECT_EQ(opened.status, 302) << query;
    EXPECT_EQ(opened.header("Location"), location) << query;
  }
  EXPECT_EQ(browser.session(), logged_in);
  EXPECT_EQ(login_lines(), std::vector<std::string>{});
  // A log-in posted by the logged-in browser (from a page opened before it logged in, whose token
  // is stale): the page again, with a token of this session; a refused log-in leaves the session,
  // a successful one changes it.
  const auto post = [&](const std::string& username, const std::string& password) {
    // A logged-in browser gets no form from a page load, so the first post serves to obtain one.
    // Its name and password pass the length checks, which leaves the token as the reason for the
    // refusal, and the page that comes back holds a token valid for this session.
    const HttpReply stale = browser.post_form(
        "/api/setup/login",
        {{"username", "x"}, {"password", "xxxxx"}, {"csrf_token", "stale"}, {"submit", "Access"}});
    EXPECT_EQ(stale.status, 200);
    const std::string token =
        html_attribute_of(stale.body, "name=\"csrf_token\"", "value").value_or("");
    return browser.post_form("/api/setup/login", {{"username", username},
                                                  {"password", password},
                                                  {"csrf_token", token},
                                                  {"submit", "Access"}});
  };
  // A failed attempt must not end the log-in that is already open: the session value stays the
  // same and still belongs to the first user.
  EXPECT_EQ(post("admin", "wrong-pass").header("Location"), "/api/setup/login");
  EXPECT_EQ(browser.session(), logged_in);
  EXPECT_EQ(browser.get("/api/setup/who").body, R"({"user": "admin"})");
  EXPECT_EQ(post(kMaster, kMasterPass).header("Location"), "/");
  EXPECT_NE(browser.session(), logged_in);
  EXPECT_EQ(browser.get("/api/setup/who").body, R"({"user": "master"})");
  // A second browser presents the session value from before the change of user and is sent to the
  // log-in page, so the old value has ended on the server and is not merely replaced in the first
  // browser.
  Browser replay(port, "127.0.3.2");
  replay.set_session(logged_in);
  EXPECT_EQ(replay.get("/api/setup/who").status, 302);
  // The log-out ends it.
  EXPECT_EQ(browser.get("/api/setup/logout").status, 302);
  EXPECT_EQ(browser.get("/api/setup/who").status, 302);
}

TEST_F(Login, SilentSupervisorAnswers500WhileTheMasterPairStillLogsIn) {
  // The child is halted, not killed: it stays subscribed, so requests are delivered but not
  // answered, and the log-in runs into the time-out.
  ASSERT_TRUE(dcf::testing::stop_process(supervisor.pid()));
  // Uses a short time-out of 0.5 so that the test does not wait for the default one.
  const auto impatient = make_caller({.req_timeout = 0.5});
  serve(*impatient);
  Browser browser(port, "127.0.4.1");
  EXPECT_EQ(post_login(browser, "admin", "vorpz").status, 500);
  EXPECT_EQ(post_login(browser, kMaster, kMasterPass).header("Location"), "/");
  // Lets the halted child run again before TearDown ends it.
  supervisor.signal(SIGCONT);
}

TEST_F(Login, FailedLogInsFromOneAddressAreLimited) {
  platform::ManualClock clock;
  const platform::ScopedClock use(clock);
  serve(*caller);
  Browser blocked(port, "127.0.5.1");
  // Five failures are still answered in the usual way; the sixth attempt is the first to be
  // refused.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(post_login(blocked, "admin", "wrong-pass").header("Location"), "/api/setup/login");
  }
  // Five attempts with 2 requests each make 10. Reading them here also empties the subscriber, so
  // that the count of 0 below belongs to the refused attempts alone.
  EXPECT_EQ(sent_requests(10), 10);
  // The right pair is refused as well, and so is the master pair that needs no request: the limit
  // is checked before any credentials are looked at.
  for (const auto& [user, pass] : {std::pair{"admin", "vorpz"}, std::pair{kMaster, kMasterPass}}) {
    const HttpReply refused = post_login(blocked, user, pass);
    EXPECT_EQ(refused.status, 429);
    EXPECT_NE(refused.body.find("<p class=\"flash flash-warning\" role=\"alert\">Too many failed "
                                "log-in attempts. Try again later.</p>"),
              std::string::npos);
  }
  EXPECT_EQ(sent_requests(0), 0);
  // Another address is not affected.
  Browser other(port, "127.0.5.2");
  EXPECT_EQ(post_login(other, "admin", "vorpz").header("Location"), "/");
  EXPECT_EQ(sent_requests(2), 2);
  // After the window the right pair opens a log-in again.
  clock.advance(301.0);
  EXPECT_EQ(post_login(blocked, "admin", "vorpz").header("Location"), "/");
}

TEST_F(Login, NoTypedPasswordInAnyLogLine) {
  serve(*caller);
  // Captures the calling side of the command API in this process. The child has its own memory, so
  // its lines do not appear here.
  dcf::testing::LogCapture api_log("ChargeboxApi");
  Browser browser(port, "127.0.6.1");
  post_login(browser, "admin", "typed-Secret-1");
  post_login(browser, "admin", "vorpz");
  post_login(browser, kMaster, kMasterPass);
  std::vector<std::string> lines = log->messages();
  for (const std::string& line : api_log.messages()) {
    lines.push_back(line);
  }
  // Keeps the search below from passing merely because little or nothing was captured.
  ASSERT_GT(lines.size(), 10u);
  for (const std::string& line : lines) {
    // Looks for the wrong password and the right ones alike, and for the beginning of a stored
    // hash, which travels back in the answers to the log-in's requests.
    for (const char* secret : {"typed-Secret-1", "vorpz", kMasterPass, "$argon2id$"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace dcf::webserver
