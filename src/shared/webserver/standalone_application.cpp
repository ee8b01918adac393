#include "webserver/standalone_application.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "platform/thread_name.hpp"
#include "toolbox/text.hpp"
#include "webserver/server_log.hpp"

namespace dcf::webserver {
namespace {

// Writes the file whole: a temporary file beside it, renamed over it.
void write_whole(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(temporary, ec);
      throw std::system_error(errno, std::generic_category(), "write " + path);
    }
  }
  std::filesystem::rename(temporary, path);
}

std::unique_ptr<log::Logger> server_logger(const char* name, int level,
                                           const std::shared_ptr<RotatingFileHandler>& file) {
  auto logger = std::make_unique<log::Logger>(name, level);
  logger->set_propagate(false);
  logger->add_handler(file);
  return logger;
}

}  // namespace

StandaloneApplication::StandaloneApplication(std::unique_ptr<framework::Application> app,
                                             ServerOptionMap options)
    : _application(std::move(app)), _options(std::move(options)) {
  load_config();
}

StandaloneApplication::~StandaloneApplication() {
  if (_serving.joinable()) {
    stop();
    finish();
  }
}

void StandaloneApplication::load_config() {
  for (const auto& [name, value] : _options) {
    if (!value) {
      continue;
    }
    const auto* text = std::get_if<std::string>(&*value);
    const auto* number = std::get_if<std::int64_t>(&*value);
    const auto* logging = std::get_if<ServerLogConfig>(&*value);
    if (name == "bind" && text != nullptr) {
      _settings.bind = *text;
    } else if (name == "threads" && number != nullptr) {
      _settings.threads = *number;
    } else if (name == "pidfile" && text != nullptr) {
      _settings.pidfile = *text;
    } else if (name == "logconfig_dict" && logging != nullptr) {
      _settings.logconfig_dict = *logging;
    } else if (name == "bind" || name == "threads" || name == "pidfile" ||
               name == "logconfig_dict") {
      throw std::invalid_argument("server option '" + name + "' of the wrong kind");
    }
  }
}

void StandaloneApplication::start() {
  if (_settings.logconfig_dict) {
    const ServerLogConfig& cfg = *_settings.logconfig_dict;
    auto file = std::make_shared<RotatingFileHandler>(
        cfg.file, static_cast<std::uint64_t>(std::max<std::int64_t>(0, cfg.max_bytes)),
        cfg.backup_count);
    _access_logger = server_logger(SERVER_ACCESS_LOGGER, cfg.access_level, file);
    _error_logger = server_logger(SERVER_ERROR_LOGGER, cfg.error_level, file);
  }
  const std::size_t colon = _settings.bind.rfind(':');
  if (colon == std::string::npos) {
    throw std::invalid_argument("bind address without a port: '" + _settings.bind + "'");
  }
  framework::ServerOptions options;
  options.host = _settings.bind.substr(0, colon);
  options.port = static_cast<std::uint16_t>(toolbox::parse_int(_settings.bind.substr(colon + 1)));
  options.threads = static_cast<std::size_t>(std::max<std::int64_t>(1, _settings.threads));
  options.access_logger = _access_logger.get();
  options.error_logger = _error_logger.get();
  _server = std::make_unique<framework::HttpServer>(*_application, options);
  try {
    _server->bind();
  } catch (const std::exception& e) {
    if (_error_logger) {
      _error_logger->error(std::string("Can't serve: ") + e.what());
    }
    throw;
  }
  if (_settings.pidfile) {
    write_whole(*_settings.pidfile, std::to_string(::getpid()) + "\n");
  }
  _ended_fd = std::make_unique<platform::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (_ended_fd->get() < 0) {
    throw std::system_error(errno, std::generic_category(), "serving end notice");
  }
  _serving = std::thread(
      [server = _server.get(), ended = _ended, cleanly = _cleanly, ended_fd = _ended_fd->get()] {
        platform::name_this_thread("http-server");
        cleanly->store(server->serve());
        ended->store(true);
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(ended_fd, &one, sizeof one);
      });
}

void StandaloneApplication::stop() {
  if (_server) {
    _server->stop();
  }
}

bool StandaloneApplication::ended() const {
  return _ended->load();
}

std::uint16_t StandaloneApplication::port() const {
  return _server ? _server->port() : 0;
}

bool StandaloneApplication::finish() {
  if (_serving.joinable()) {
    _serving.join();
  }
  if (_settings.pidfile) {
    // Only a file that still names this process.
    std::ifstream in(*_settings.pidfile);
    std::string text;
    std::getline(in, text);
    if (toolbox::strip(text) == std::to_string(::getpid())) {
      std::error_code ec;
      std::filesystem::remove(*_settings.pidfile, ec);
    }
  }
  if (!_cleanly->load() && _server) {
    (void)_server.release();  // its threads may still use it
    return false;
  }
  _server.reset();
  return true;
}

}  // namespace dcf::webserver
