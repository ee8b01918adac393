#include "tests/webserver/setup_tabs/tab_server.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "webserver/blueprints/user.hpp"
#include "webserver/framework/request.hpp"
#include "webserver/framework/response.hpp"
#include "webserver/framework/sessions.hpp"

namespace dcf::webserver::test {

std::vector<framework::Blueprint> tab_blueprints(
    const api::ChargeboxApi& api, const std::function<void(framework::Blueprint&)>& add_routes) {
  framework::Blueprint entry("setup_entrypoint");
  entry.route("/", {"GET"}, "main",
              [](framework::Request&) { return framework::html_response("<p>main</p>"); });
  entry.route("/token", {"GET"}, "token", [](framework::Request& request) {
    return framework::html_response(request.ensure_session().csrf_token());
  });
  framework::Blueprint setup("setup", "/api/setup");
  blueprints::register_shared_user_routes(setup, nullptr, &api);
  add_routes(setup);
  return {std::move(entry), std::move(setup)};
}

TabServer::TabServer(const std::function<void(framework::Blueprint&)>& add_routes)
    : _data(_folders.data(0)) {
  _data.shared_ui_resources_template_path = DCF_SOURCE_DIR "/resources/ui_resources/templates";
  _web = std::make_unique<WebApp>(std::make_unique<RecordingProvider>(
      _data, tab_blueprints(_api, add_routes), std::make_shared<std::vector<std::string>>(), 1));
  _web->server_app().start();
  _port = _web->server_app().port();
}

TabServer::~TabServer() {
  _web->server_app().stop();
  _web->server_app().finish();
}

dcf::testing::Browser TabServer::logged_in() const {
  return log_in(_port, _data);
}

dcf::testing::Browser log_in(std::uint16_t port, const WebAppData& data) {
  dcf::testing::Browser browser(port);
  const dcf::testing::HttpReply page = browser.get("/api/setup/login");
  const std::string token =
      dcf::testing::html_attribute_of(page.body, "name=\"csrf_token\"", "value").value_or("");
  const dcf::testing::HttpReply reply =
      browser.post_form("/api/setup/login", {{"username", data.master_username},
                                             {"password", data.master_password},
                                             {"csrf_token", token},
                                             {"submit", "Access"}});
  EXPECT_EQ(reply.status, 302);
  return browser;
}

std::string csrf_token(dcf::testing::Browser& browser) {
  return browser.get("/token").body;
}

dcf::testing::HttpReply post_with_token(dcf::testing::Browser& browser, std::string_view target,
                                        std::string_view content_type, std::string_view body) {
  dcf::testing::HttpHeaders headers{{"X-CSRF-Token", csrf_token(browser)}};
  if (!content_type.empty()) {
    headers.emplace_back("Content-Type", std::string(content_type));
  }
  return browser.request("POST", target, std::move(headers), body);
}

std::string multipart_file(std::string_view field, std::string_view file_name,
                           std::string_view content) {
  std::string body = "--dcf-part-boundary\r\nContent-Disposition: form-data; name=\"";
  body.append(field).append("\"; filename=\"").append(file_name);
  body.append("\"\r\nContent-Type: application/zip\r\n\r\n").append(content);
  body.append("\r\n--dcf-part-boundary--\r\n");
  return body;
}

}  // namespace dcf::webserver::test
