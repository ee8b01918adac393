#include "src/config/timezone_list.hpp"

#include "log/log_handler.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::morlan::config {

namespace {

log::Logger& timezone_logger() {
  return log::LogHandler::instance().get_logger("TimezoneSetter");
}

}  // namespace

std::optional<bool> timezone_exists(const std::string& timezone) {
  log::Logger& logger = timezone_logger();
  const toolbox::SysCaller runner(logger);
  return timezone_exists(timezone, runner);
}

std::optional<bool> timezone_exists(const std::string& timezone, const toolbox::SysCaller& runner) {
  log::Logger& logger = timezone_logger();
  toolbox::CallResult result;
  try {
    result =
        runner.call_args({"timedatectl", "list-timezones"}, {.log_output = false, .trim = false});
  } catch (const dcf::OSError& e) {  // the tool cannot be started
    logger.error(std::string("Failed to list timezones: ") + e.what());
    return std::nullopt;
  }
  if (result.exit_code != 0) {
    logger.error("Failed to list timezones: " + result.err);
    return std::nullopt;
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
