#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures/files.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/webserver/web_fixture.hpp"
#include "toolbox/errors.hpp"
#include "webserver/framework/login.hpp"
#include "webserver/webapp.hpp"

namespace dcf::webserver {
namespace {

using dcf::testing::Browser;
using dcf::testing::HttpReply;
using dcf::testing::LogCapture;

struct Built {
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  test::WebFolders folders;
  std::unique_ptr<WebApp> make(const WebAppData& data) {
    return std::make_unique<WebApp>(std::make_unique<test::RecordingProvider>(
        data, test::test_blueprints(data.shared_ui_resources_static_path), calls));
  }
};

TEST(WebAppConstruction, SettingsLineGroupsEndpointsAndProjectSettings) {
  LogCapture log("WebApp");
  Built built;
  WebAppData data = built.folders.data(8080);
  data.factory_password = "F4CTORY-pass";
  const auto web = built.make(data);
  EXPECT_EQ(*built.calls,
            (std::vector<std::string>{"get_webapp_data", "get_num_connectors", "get_blueprints"}));
  const std::vector<std::string> lines = log.messages();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "WebApp initialized.\nSetup_data: " + to_text(data));
  EXPECT_EQ(lines[1], "Registering blueprints ...");
  EXPECT_EQ(lines[2], "Register <Blueprint 'setup_entrypoint'>");
  EXPECT_EQ(lines[3], "Register <Blueprint 'setup'>");
  EXPECT_EQ(lines[4],
            "Endpoint list:"
            "\n\tEndpoint: static, Methods: GET, HEAD, OPTIONS, Path: /static/<path:filename>"
            "\n\tEndpoint: setup_entrypoint.main, Methods: GET, HEAD, OPTIONS, Path: /"
            "\n\tEndpoint: setup.login, Methods: GET, POST, HEAD, OPTIONS, Path: /api/setup/login"
            "\n\tEndpoint: setup.echo, Methods: POST, OPTIONS, Path: /api/setup/echo"
            "\n\tEndpoint: setup.file, Methods: GET, HEAD, OPTIONS, Path: /api/setup/file"
            "\n\tEndpoint: setup.upload, Methods: POST, OPTIONS, Path: /api/setup/upload"
            "\n\tEndpoint: setup.page, Methods: POST, OPTIONS, Path: /api/setup/page");
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(data.secret_key), std::string::npos);
    EXPECT_EQ(line.find(data.master_password), std::string::npos);
    EXPECT_EQ(line.find(data.factory_password), std::string::npos);
  }
  EXPECT_EQ(toolbox::dump_json(web->app().project_settings()),
            R"({"N_CONNECTORS": 2, "LOG_FILE": ")" + data.log_file +
                R"(", "MASTER_USERNAME": "master", "MASTER_PASSWORD": ")" + data.master_password +
                R"(", "FACTORY_PASSWORD": ")" + data.factory_password + R"("})");
  EXPECT_EQ(web->app().secret_key(), data.secret_key);
  EXPECT_EQ(web->app().max_content_length(), 104857600u);
  const ServerSettings& settings = web->server_app().settings();
  EXPECT_EQ(settings.bind, "0.0.0.0:8080");
  EXPECT_EQ(settings.threads, 4);
  EXPECT_EQ(settings.pidfile, data.server_pidfile);
  ASSERT_TRUE(settings.logconfig_dict);
  EXPECT_EQ(settings.logconfig_dict->file, data.server_log_file);
  EXPECT_EQ(settings.logconfig_dict->max_bytes, 10485760);
  EXPECT_EQ(settings.logconfig_dict->backup_count, 2);
  const framework::LoginManager* manager = web->app().login_manager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->login_view, "setup.login");
  EXPECT_EQ(manager->login_message, "Please log in to access this page.");
  EXPECT_EQ(manager->login_message_category, "warning");
  EXPECT_EQ(manager->load_user("anna")->get_id(), "anna");
}

TEST(WebAppConstruction, ResourcesThatAreNoFolderEndConstructionEarly) {
  for (const char* kind : {"file", "missing"}) {
    SCOPED_TRACE(kind);
    LogCapture log("WebApp");
    Built built;
    WebAppData data = built.folders.data();
    const std::filesystem::path path = built.folders.dir / "not_a_folder";
    if (std::string(kind) == "file") {
      std::ofstream(path) << "x";
    }
    data.shared_ui_resources_path = path.string();
    try {
      built.make(data);
      ADD_FAILURE() << "no error";
    } catch (const dcf::RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Incorrect path " + path.string() + ". The web application will not be created.");
    }
    EXPECT_EQ(*built.calls, std::vector<std::string>{"get_webapp_data"});
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].rfind("WebApp initialized.\nSetup_data: WebAppData(", 0), 0u);
  }
}

TEST(StandaloneApplication, OptionsKnownAndPresentAreApplied) {
  const auto app = [] { return std::make_unique<framework::Application>("/t", "/s"); };
  const StandaloneApplication defaults(app());
  EXPECT_EQ(defaults.settings().bind, "127.0.0.1:8000");
  EXPECT_EQ(defaults.settings().threads, 1);
  EXPECT_FALSE(defaults.settings().pidfile);
  EXPECT_FALSE(defaults.settings().logconfig_dict);
  const StandaloneApplication chosen(app(), {{"workers", std::int64_t{3}},
                                             {"BIND", "1.2.3.4:1"},
                                             {"pidfile", std::nullopt},
                                             {"bind", "0.0.0.0:81"},
                                             {"threads", std::int64_t{4}}});
  EXPECT_EQ(chosen.settings().bind, "0.0.0.0:81");
  EXPECT_EQ(chosen.settings().threads, 4);
  EXPECT_FALSE(chosen.settings().pidfile);
}

// A served WebApp in this process, logged in as "admin".
struct Served {
  Built built;
  std::unique_ptr<WebApp> web;
  std::unique_ptr<Browser> browser;
  std::string token;

  Served() {
    web = built.make(built.folders.data(0));
    web->server_app().start();
    browser = std::make_unique<Browser>(web->server_app().port());
    const HttpReply in = browser->post_form("/api/setup/login", {{"username", "admin"}});
    token = toolbox::parse_json(in.body)["csrf_token"].get<std::string>();
  }
  ~Served() {
    web->server_app().stop();
    web->server_app().finish();
  }
};

TEST(WebAppLogs, RequestsAndResponsesWithoutCredentials) {
  Served served;
  LogCapture log("WebApp");
  Browser& browser = *served.browser;
  const std::string cookie = "session=" + browser.session();
  struct Case {
    const char* name;
    std::function<HttpReply()> send;
    std::string request_line;
    std::string response_line;
  };
  const std::string login_body =
      "username=eve&password=typed-secret-1&csrf_token=abc&submit=Access";
  const std::vector<Case> cases = {
      {"GET of a file",
       [&] {
         return browser.request("GET", "/api/setup/file", {{"Authorization", "Basic eA=="}});
       },
       "Request - Method: GET, Path: /api/setup/file, Headers: {'Host': '127.0.0.1'}, Body: N/A",
       "Response - Status: 200 OK (Direct Passthrough Mode)"},
      {"JSON at any depth",
       [&] {
         return browser.post_json("/api/setup/echo",
                                  R"({"user": "a", "wifi_pass": "x", "nested": {"SecretKey": 1, )"
                                  R"("list": [{"token": 2, "keep": 3}]}, "userPassword": "p"})",
                                  served.token);
       },
       "", R"(Response - Status: 200 OK, Data: {"user": "a", "nested": {"list": [{"keep": 3}]}})"},
      {"multipart",
       [&] {
         return browser.request(
             "POST", "/api/setup/upload",
             {{"Content-Type", "multipart/form-data; boundary=b"}, {"X-CSRF-Token", served.token}},
             "--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nfield-secret\r\n"
             "--b--\r\n");
       },
       "", R"(Response - Status: 200 OK, Data: {"files": 0})"},
      {"HTML response",
       [&] {
         return browser.request("POST", "/api/setup/page", {{"X-CSRF-Token", served.token}}, "a=1");
       },
       "", "Response - Status: 200 OK, Data: N/A"},
      {"body over the limit",
       [&] {
         return browser.request("POST", "/api/setup/echo",
                                {{"Content-Type", "application/json"},
                                 {"X-CSRF-Token", served.token},
                                 {"Content-Length", "2000000"}});
       },
       "", "Response - Status: 413 Request Entity Too Large, Data: N/A"},
      {"log-in form",
       [&] {
         return browser.request("POST", "/api/setup/login",
                                {{"Content-Type", "application/x-www-form-urlencoded"}},
                                login_body);
       },
       // The log-in changes the session: last.
       "Request - Method: POST, Path: /api/setup/login, Headers: {'Content-Length': '" +
           std::to_string(login_body.size()) +
           "', 'Content-Type': 'application/x-www-form-urlencoded', 'Host': '127.0.0.1'}, "
           "Body: username=eve&submit=Access",
       "Response - Status: 200 OK, Data: {}"},
  };
  const auto has = [&log](const std::string& line) {
    const std::vector<std::string> lines = log.messages();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.send();
    // The response line follows the reply to the client.
    EXPECT_TRUE(dcf::testing::wait_until([&] { return has(c.response_line); }));
    if (!c.request_line.empty()) {
      EXPECT_TRUE(has(c.request_line));
    }
  }
  for (const std::string& line : log.messages()) {
    if (line.rfind("Request - ", 0) == 0) {
      EXPECT_EQ(line.find("Cookie"), std::string::npos) << line;
      EXPECT_EQ(line.find("X-CSRF-Token"), std::string::npos) << line;
      EXPECT_EQ(line.find("Authorization"), std::string::npos) << line;
      EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
  }
  for (const std::string& line : log.messages()) {
    EXPECT_EQ(line.find(served.token), std::string::npos);
    EXPECT_EQ(line.find(cookie.substr(8)), std::string::npos);
  }
}

}  // namespace
}  // namespace dcf::webserver
