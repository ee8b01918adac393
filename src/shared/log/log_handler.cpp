#include "log/log_handler.hpp"

namespace dcf::log {

LogHandler& LogHandler::instance() {
  static auto* handler = new LogHandler();
  return *handler;
}

Logger& LogHandler::get_logger(const std::string& name) {
  Logger& logger = dcf::log::get_logger(name);
  if (logger.level() == NOTSET) {
    logger.set_level(INFO);
  }
  return logger;
}

}  // namespace dcf::log
