#pragma once

#include <memory>

#include "log/child_process.hpp"
#include "log/logger.hpp"
#include "webserver/framework/application.hpp"
#include "webserver/standalone_application.hpp"
#include "webserver/types.hpp"
#include "webserver/webserver_provider.hpp"

namespace dcf::webserver {

// The set-up web server's process. Everything is built when the object is made, in the
// supervisor before any fork: the settings from the provider, the web application (template
// and static folders, secret key, body limit, the login manager, project settings, the
// provider's route groups (each behind the rule of a log-in with the factory password, see
// own_password.hpp), the request and response logs) and the server with its options.
// The child made by start() serves until SIGTERM or SIGINT, which it takes on its main thread.
class WebApp : public log::ChildProcess {
 public:
  // dcf::RuntimeError "Incorrect path <path>. ..." when the shared UI resources folder is not a
  // folder; errors of the provider pass on. Either way no object comes into being.
  explicit WebApp(std::unique_ptr<WebserverProviderInterface> webserver_provider);
  ~WebApp() override;

  const WebAppData& webapp_data() const { return _webapp_data; }
  StandaloneApplication& server_app() { return *_server_app; }
  framework::Application& app() { return _server_app->load(); }

  // Sets up the shared login manager: login view, notices, user loader.
  static void _configure_login_extension();

 protected:
  void run() override;

 private:
  void _signal_handler(int sig);
  void _register_blueprints(framework::Application& app);
  void _log_request_info(const framework::Request& request);
  void _log_response_info(const framework::Request& request,
                          const framework::ResponseRecord& response);

  log::Logger& _logger;
  std::unique_ptr<WebserverProviderInterface> _webserver_provider;
  WebAppData _webapp_data;
  std::unique_ptr<StandaloneApplication> _server_app;
};

}  // namespace dcf::webserver
