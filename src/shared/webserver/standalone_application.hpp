#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "log/logger.hpp"
#include "platform/unique_fd.hpp"
#include "webserver/framework/application.hpp"
#include "webserver/framework/http_server.hpp"

namespace dcf::webserver {

// The logging configuration of the server: its access and error loggers write the message
// alone to one size-rotating file, each at the level it was given.
struct ServerLogConfig {
  std::string file;
  std::int64_t max_bytes = 0;
  int backup_count = 2;
  int access_level = log::INFO;
  int error_level = log::INFO;
};

// The names of the server's two loggers, under which their levels are configured.
inline constexpr const char* SERVER_ACCESS_LOGGER = "webserver.access";
inline constexpr const char* SERVER_ERROR_LOGGER = "webserver.error";

using ServerOptionValue = std::variant<std::string, std::int64_t, ServerLogConfig>;
// Option name to value; an absent value is not applied.
using ServerOptionMap = std::vector<std::pair<std::string, std::optional<ServerOptionValue>>>;

// The server's settings: its defaults, changed by the options.
struct ServerSettings {
  std::string bind = "127.0.0.1:8000";  // host:port
  std::int64_t threads = 1;
  std::optional<std::string> pidfile;
  std::optional<ServerLogConfig> logconfig_dict;
};

// Runs the HTTP server of a web application from inside the program. The settings are the
// server's defaults with the options applied ("bind", "threads", "pidfile", "logconfig_dict";
// any other name, or an absent value, is dropped without a message). The server runs in the
// process that calls start(): one process, its request threads made there.
class StandaloneApplication {
 public:
  explicit StandaloneApplication(std::unique_ptr<framework::Application> app,
                                 ServerOptionMap options = {});
  ~StandaloneApplication();
  StandaloneApplication(const StandaloneApplication&) = delete;
  StandaloneApplication& operator=(const StandaloneApplication&) = delete;

  // Applies the options; done when the object is made.
  void load_config();
  framework::Application& load() { return *_application; }
  const ServerSettings& settings() const { return _settings; }
  const ServerOptionMap& options() const { return _options; }

  // Applies the logging configuration, binds (std::system_error when it cannot), writes this
  // process's id to the pid file and starts serving on a thread of its own.
  void start();
  // Stops serving (from any thread).
  void stop();
  // Whether serving has ended.
  bool ended() const;
  // A descriptor that becomes readable once serving has ended, for a wait on it; -1 before
  // start(). Never read it.
  int ended_fd() const { return _ended_fd ? _ended_fd->get() : -1; }
  // The port bound by start().
  std::uint16_t port() const;
  // Waits for serving to end, removes the pid file; false when requests were still running
  // after the server's grace period (the server is then left to the process's end).
  bool finish();

 private:
  std::unique_ptr<framework::Application> _application;
  ServerOptionMap _options;
  ServerSettings _settings;
  // Made by start(), in the serving process.
  std::unique_ptr<log::Logger> _access_logger;
  std::unique_ptr<log::Logger> _error_logger;
  std::unique_ptr<framework::HttpServer> _server;
  std::unique_ptr<platform::UniqueFd> _ended_fd;
  std::thread _serving;
  std::shared_ptr<std::atomic<bool>> _ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> _cleanly = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace dcf::webserver
