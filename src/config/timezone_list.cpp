#include "src/config/timezone_list.hpp"

#include "log/log_handler.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::morlan::config {

namespace {

log::Logger& timezone_logger() {
  return log::LogHandler::instance().get_logger("TimezoneSetter");
}

}  // namespace

bool timezone_exists(const std::string& timezone) {
  log::Logger& logger = timezone_logger();
  const toolbox::SysCaller runner(logger);
  return timezone_exists(timezone, runner);
}

bool timezone_exists(const std::string& timezone, const toolbox::SysCaller& runner) {
  log::Logger& logger = timezone_logger();
  const auto result =
      runner.call_args({"timedatectl", "list-timezones"}, {.log_output = false, .trim = false});
  if (result.exit_code != 0) {
    logger.error("Failed to list timezones: " + result.err);
    return false;
  }
  const auto lines = toolbox::splitlines(toolbox::strip(result.out));
  if (logger.is_enabled_for(log::DEBUG)) {
    toolbox::Json names = toolbox::Json::array();
    for (auto line : lines) {
      names.push_back(std::string(line));
    }
    logger.debug("Available timezones: " + toolbox::py_str(names));
  }
  for (auto line : lines) {
    if (line == timezone) {
      return true;
    }
  }
  return false;
}

}  // namespace dcf::morlan::config
