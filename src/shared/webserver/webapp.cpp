#include "webserver/webapp.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "log/log_handler.hpp"
#include "platform/unique_fd.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/text.hpp"
#include "webserver/login_manager.hpp"
#include "webserver/models/user_model.hpp"
#include "webserver/own_password.hpp"
#include "webserver/request_log.hpp"

namespace dcf::webserver {
namespace {

constexpr std::size_t kMaxContentLength = 104857600;
constexpr int kThreads = 4;

// The methods of a rule joined as the endpoint list shows them.
std::string joined(const std::vector<std::string>& parts) {
  return toolbox::join(parts, ", ");
}

}  // namespace

WebApp::WebApp(std::unique_ptr<WebserverProviderInterface> webserver_provider)
    : ChildProcess("WebApp"),
      _logger(log::LogHandler::instance().get_logger("WebApp")),
      _webserver_provider(std::move(webserver_provider)),
      _webapp_data(_webserver_provider->get_webapp_data()) {
  _logger.info("WebApp initialized.\nSetup_data: " + to_text(_webapp_data));
  std::error_code ec;
  if (!std::filesystem::is_directory(_webapp_data.shared_ui_resources_path, ec)) {
    throw dcf::RuntimeError("Incorrect path " + _webapp_data.shared_ui_resources_path +
                            ". The web application will not be created.");
  }
  auto app = std::make_unique<framework::Application>(
      _webapp_data.shared_ui_resources_template_path, _webapp_data.shared_ui_resources_static_path);
  app->set_logger(_logger);
  app->set_secret_key(_webapp_data.secret_key);
  app->set_max_content_length(kMaxContentLength);
  _configure_login_extension();
  login_manager().init_app(*app);
  app->project_settings() = {{"N_CONNECTORS", _webserver_provider->get_num_connectors()},
                             {"LOG_FILE", _webapp_data.log_file},
                             {"MASTER_USERNAME", _webapp_data.master_username},
                             {"MASTER_PASSWORD", _webapp_data.master_password},
                             {"FACTORY_PASSWORD", _webapp_data.factory_password}};
  _register_blueprints(*app);
  app->before_request([this](const framework::Request& request) { _log_request_info(request); });
  app->after_request(
      [this](const framework::Request& request, const framework::ResponseRecord& response) {
        _log_response_info(request, response);
      });

  const ServerLogConfig logging{
      .file = _webapp_data.server_log_file,
      .max_bytes = _webapp_data.max_server_log_size,
      .backup_count = 2,
      .access_level = log::LogHandler::get_logger_level(SERVER_ACCESS_LOGGER),
      .error_level = log::LogHandler::get_logger_level(SERVER_ERROR_LOGGER)};
  ServerOptionMap options{
      {"bind", "0.0.0.0:" + std::to_string(_webapp_data.web_app_port)},
      {"threads", std::int64_t{kThreads}},
      {"pidfile", _webapp_data.server_pidfile.empty()
                      ? std::nullopt
                      : std::optional<ServerOptionValue>(_webapp_data.server_pidfile)},
      {"logconfig_dict", logging}};
  _server_app = std::make_unique<StandaloneApplication>(std::move(app), std::move(options));
}

WebApp::~WebApp() = default;

void WebApp::_configure_login_extension() {
  framework::LoginManager& manager = login_manager();
  manager.login_view = "setup.login";
  manager.login_message_category = "warning";
  manager.needs_refresh_message =
      "To protect your account, please reauthenticate to access this page.";
  manager.needs_refresh_message_category = "warning";
  manager.refresh_view = "setup.login";
  manager.user_loader(models::UserModel::get_user_by_id);
}

void WebApp::_register_blueprints(framework::Application& app) {
  _logger.info("Registering blueprints ...");
  for (const framework::Blueprint& blueprint : _webserver_provider->get_blueprints()) {
    _logger.info("Register " + blueprint.text());
    app.register_blueprint(with_own_password_first(blueprint));
  }
  std::string list = "Endpoint list:";
  for (const framework::UrlRule& rule : app.url_map().rules()) {
    list += "\n\tEndpoint: " + rule.endpoint + ", Methods: " + joined(rule.all_methods()) +
            ", Path: " + rule.pattern.text();
  }
  _logger.info(list);
}

void WebApp::_log_request_info(const framework::Request& request) {
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug(request_log_line(request));
  }
}

void WebApp::_log_response_info(const framework::Request&,
                                const framework::ResponseRecord& response) {
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug(response_log_line(response));
  }
}

void WebApp::run() {
  // The stop signals stay blocked, as the child began: this thread takes them from the
  // pending set, so no request thread is ever interrupted by one.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  _server_app->start();
  // Sleeps until a stop signal comes or serving ends by itself.
  const platform::UniqueFd signals(::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (signals.get() < 0) {
    throw std::system_error(errno, std::generic_category(), "stop signals");
  }
  while (!_server_app->ended()) {
    pollfd waits[2] = {{signals.get(), POLLIN, 0}, {_server_app->ended_fd(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "waiting for a stop signal");
    }
    const timespec now{0, 0};
    const int sig = ::sigtimedwait(&stop_signals, nullptr, &now);
    if (sig == SIGINT || sig == SIGTERM) {
      _signal_handler(sig);
      break;
    }
  }
  _server_app->stop();
  _server_app->finish();
}

void WebApp::_signal_handler(int sig) {
  _logger.info("Received " + log::signal_name(sig) + ". Stopping process gracefully ...");
  if (!_server_app) {
    return;
  }
  const std::string& path = _webapp_data.server_pidfile;
  std::ifstream in(path);
  std::ostringstream text;
  if (in) {
    text << in.rdbuf();
  }
  if (!in || in.bad()) {
    _logger.warning("PID file '" + path + "' not found or inaccessible.");
    return;
  }
  std::int64_t pid = 0;
  try {
    const std::string content = text.str();
    toolbox::check_utf8(content);
    pid = toolbox::parse_int(toolbox::strip(content));
  } catch (const dcf::ValueError&) {
    _logger.warning("Error: PID file '" + path + "' does not contain a valid PID.");
    return;
  }
  if (pid <= 0) {
    return;
  }
  if (pid == ::getpid()) {
    _logger.info("Stopping the web server process (" + std::to_string(pid) + ") from within");
  } else {
    // A stale file from an earlier run may name any process: it is never signalled.
    _logger.warning("PID file '" + path + "' names process " + std::to_string(pid) +
                    ", not this web server: no signal is sent.");
  }
}

}  // namespace dcf::webserver
