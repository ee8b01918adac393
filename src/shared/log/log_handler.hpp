#pragma once

#include <string>

#include "log/logger.hpp"

namespace dcf::log {

// The logging service of a process: gives every component its logger.
class LogHandler {
 public:
  static LogHandler& instance();

  // The logger of that name, set up on its first request; the same object afterwards.
  Logger& get_logger(const std::string& name);

 private:
  LogHandler() = default;
};

}  // namespace dcf::log
