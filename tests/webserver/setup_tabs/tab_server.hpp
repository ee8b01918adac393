#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/chargebox.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/webserver/web_fixture.hpp"
#include "toolbox/json.hpp"
#include "webserver/framework/routing.hpp"
#include "webserver/webapp.hpp"

namespace dcf::webserver::test {

// The groups "setup_entrypoint" ("/" and the guarded "/token", which answers the session's
// CSRF token) and "setup" ("/api/setup": the log-in routes with `api`, then what `add_routes`
// adds).
std::vector<framework::Blueprint> tab_blueprints(
    const api::ChargeboxApi& api, const std::function<void(framework::Blueprint&)>& add_routes);

// The set-up application on a loopback port with the group "setup" ("/api/setup": the log-in
// routes and the routes that `add_routes` adds), "/" and "/token" and the templates of the
// installed resources.
class TabServer {
 public:
  explicit TabServer(const std::function<void(framework::Blueprint&)>& add_routes);
  ~TabServer();
  TabServer(const TabServer&) = delete;
  TabServer& operator=(const TabServer&) = delete;

  std::uint16_t port() const { return _port; }
  const WebAppData& data() const { return _data; }
  // A browser logged in with the master account.
  dcf::testing::Browser logged_in() const;

 private:
  WebFolders _folders;
  WebAppData _data;
  api::ChargeboxApi _api;  // the master log-in never calls it
  std::unique_ptr<WebApp> _web;
  std::uint16_t _port = 0;
};

// A browser on `port` logged in with the master account of `data`.
dcf::testing::Browser log_in(std::uint16_t port, const WebAppData& data);
// The token of the browser's session (from the test's guarded "/token").
std::string csrf_token(dcf::testing::Browser& browser);
// A POST of the session's CSRF token and `body` with `content_type`.
dcf::testing::HttpReply post_with_token(dcf::testing::Browser& browser, std::string_view target,
                                        std::string_view content_type, std::string_view body);

// A multipart form body (boundary "dcf-part-boundary") with one file part.
std::string multipart_file(std::string_view field, std::string_view file_name,
                           std::string_view content);
inline constexpr std::string_view MULTIPART_TYPE =
    "multipart/form-data; boundary=dcf-part-boundary";

}  // namespace dcf::webserver::test
