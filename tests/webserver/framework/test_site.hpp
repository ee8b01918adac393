#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "webserver/framework/application.hpp"
#include "webserver/framework/http_server.hpp"
#include "webserver/framework/login.hpp"

namespace dcf::webserver::framework::test {

// A small application on the framework, served on a free loopback port by a thread of the
// test, in a temporary folder with its templates ("templates"), static files ("static") and a
// file outside both ("secret.txt").
//
// Routes: "/" (main page, guarded); "/api/setup" group "setup": "/login" (GET, POST: any user
// name with the password "pw"), "/logout", and the guarded "/echo" (JSON), "/upload" (streamed
// files), "/download" (a file sent from disk, removed after the request), "/fail" (throws),
// "/who"; "/open" group "open" with public routes for routing.
class TestSite {
 public:
  using Extra = std::function<void(Application&, Blueprint& setup)>;

  explicit TestSite(Extra extra = {}, ServerOptions options = {});
  ~TestSite();
  TestSite(const TestSite&) = delete;
  TestSite& operator=(const TestSite&) = delete;

  std::uint16_t port() const { return _port; }
  Application& app() { return *_app; }
  const std::filesystem::path& root() const { return _dir.path(); }
  // Views of the guarded routes that ran.
  int view_runs() const { return _view_runs->load(); }

  // Logs the browser in as `user` through the login form; returns the page token for headers.
  std::string log_in(dcf::testing::Browser& browser, const std::string& user = "alice");
  // The session token that the main page exposes for the X-CSRF-Token header.
  static std::string page_token(dcf::testing::Browser& browser);

  // Stops the server and waits for its thread; serve()'s result.
  bool stop();

 private:
  dcf::testing::TempDir _dir{"website"};
  std::shared_ptr<std::atomic<int>> _view_runs = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<Application> _app;
  LoginManager _login;
  std::unique_ptr<HttpServer> _server;
  std::thread _thread;
  std::atomic<bool> _served_cleanly{false};
  bool _stopped = false;
  std::uint16_t _port = 0;
};

}  // namespace dcf::webserver::framework::test
