#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "toolbox/json.hpp"
#include "webserver/framework/request.hpp"
#include "webserver/framework/response.hpp"
#include "webserver/framework/routing.hpp"
#include "webserver/framework/sessions.hpp"
#include "webserver/framework/templates.hpp"

namespace dcf::webserver::framework {

class LoginManager;

// A response as it was sent, for the after-request hooks.
struct ResponseRecord {
  int status;
  // Sent straight from its source (a file from disk); `body` is then empty.
  bool passthrough;
  std::string_view content_type;
  std::string_view body;
};

using BeforeRequestHook = std::function<void(const Request&)>;
using AfterRequestHook = std::function<void(const Request&, const ResponseRecord&)>;

// The name of the session cookie.
inline constexpr std::string_view SESSION_COOKIE = "session";
// The endpoint of the rule that serves the static folder.
inline constexpr std::string_view STATIC_ENDPOINT = "static";

// The web application: settings, rules (the static folder's first, then the route groups'),
// hooks, the login facility, templates and sessions. Built and configured before it serves;
// afterwards only its sessions change, and they are safe on several threads.
//
// Each request goes: the matching rule (404, 405, OPTIONS answered here), the login guard, the
// CSRF header check of state-changing requests, the body limits, and only then is the body
// read; the before-request hooks, the view; the after-request hooks once the response is sent.
class Application {
 public:
  // Limits of the bodies of requests.
  static constexpr std::size_t DEFAULT_MAX_CONTENT_LENGTH = 104857600;  // uploads
  static constexpr std::size_t DEFAULT_MAX_BUFFERED_BODY = 1 << 20;     // forms and JSON

  // The static folder's files are served under "/" and its last path component.
  Application(std::filesystem::path template_folder, std::filesystem::path static_folder);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  void set_logger(log::Logger& logger) { _logger = &logger; }
  log::Logger& logger() const { return *_logger; }

  // The key that signs the forms' CSRF tokens.
  void set_secret_key(std::string key) { _secret_key = std::move(key); }
  const std::string& secret_key() const { return _secret_key; }
  void set_max_content_length(std::size_t bytes) { _max_content_length = bytes; }
  std::size_t max_content_length() const { return _max_content_length; }
  void set_max_buffered_body(std::size_t bytes) { _max_buffered_body = bytes; }
  std::size_t max_buffered_body() const { return _max_buffered_body; }
  // Where uploaded files are written while their request is read (the system's temporary
  // folder unless set).
  void set_upload_folder(std::filesystem::path folder) { _upload_folder = std::move(folder); }
  const std::filesystem::path& upload_folder() const { return _upload_folder; }

  // Settings of the product that the routes read.
  toolbox::Json& project_settings() { return _project_settings; }
  const toolbox::Json& project_settings() const { return _project_settings; }

  void set_login_manager(LoginManager* manager) { _login_manager = manager; }
  LoginManager* login_manager() const { return _login_manager; }

  // Adds the group's routes, in order, below its prefix.
  void register_blueprint(const Blueprint& blueprint);
  void before_request(BeforeRequestHook hook) { _before.push_back(std::move(hook)); }
  void after_request(AfterRequestHook hook) { _after.push_back(std::move(hook)); }

  const UrlMap& url_map() const { return _url_map; }
  // The path of an endpoint; std::invalid_argument when there is none.
  std::string url_for(std::string_view endpoint, const ViewArgs& args = {}) const;

  const TemplateRenderer& templates() const { return _templates; }
  const std::filesystem::path& static_folder() const { return _static_folder; }
  SessionStore& sessions() { return _sessions; }

  // Used by the server.
  void run_before_hooks(const Request& request) const;
  void run_after_hooks(const Request& request, const ResponseRecord& response) const;

 private:
  Response serve_static(Request& request) const;

  log::Logger* _logger;
  std::string _secret_key;
  std::size_t _max_content_length = DEFAULT_MAX_CONTENT_LENGTH;
  std::size_t _max_buffered_body = DEFAULT_MAX_BUFFERED_BODY;
  std::filesystem::path _upload_folder;
  toolbox::Json _project_settings = toolbox::Json::object();
  LoginManager* _login_manager = nullptr;
  std::vector<BeforeRequestHook> _before;
  std::vector<AfterRequestHook> _after;
  UrlMap _url_map;
  TemplateRenderer _templates;
  std::filesystem::path _static_folder;
  SessionStore _sessions;
};

// Renders a template of the application's folder into an HTML response. Besides `context` the
// template sees "csrf_token" (the session's token, for the page's <meta name="csrf-token">
// and its scripts' "X-CSRF-Token" header) and "flashes" (the waiting one-time messages, each
// with "category" and "message", taken from the session now).
Response render_template(Request& request, std::string_view name,
                         toolbox::Json context = toolbox::Json::object());

// Adds a one-time message for the browser's next page.
void flash(Request& request, std::string message, std::string category = "message");

}  // namespace dcf::webserver::framework
