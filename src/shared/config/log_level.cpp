#include "config/log_level.hpp"

#include <string>

#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::config {

using toolbox::Json;

log::LogLevelConfig log_level_cfg_from(const Json& value, log::Logger& logger) {
  if (!value.is_object()) {
    throw dcf::TypeError("log level configuration is not a mapping");
  }
  const auto is_set = [](const Json& holder, const char* key) {
    const auto found = holder.find(key);
    return found != holder.end() && !found->is_null();
  };
  log::LogLevelConfig cfg;
  if (!is_set(value, "default")) {
    logger.warning("Log level configuration without 'default': using " +
                   std::to_string(cfg.default_level));
  } else if (!value["default"].is_number_integer()) {
    throw dcf::TypeError("log level 'default' is not an integer");
  } else {
    cfg.default_level = value["default"].get<int>();
  }
  const auto loggers = value.find("loggers");
  if (loggers != value.end() && !loggers->is_null()) {
    if (!loggers->is_array()) {
      throw dcf::TypeError("log level 'loggers' is not a list");
    }
    cfg.loggers.emplace();
    for (const Json& entry : *loggers) {
      if (!entry.is_object() || !is_set(entry, "name") || !is_set(entry, "level")) {
        logger.warning("Log level entry without 'name' or 'level' skipped: " +
                       toolbox::py_repr(entry));
        continue;
      }
      if (!entry["name"].is_string() || !entry["level"].is_number_integer()) {
        throw dcf::TypeError("log level entry " + toolbox::py_repr(entry) +
                             " has no text name or no integer level");
      }
      cfg.loggers->push_back({entry["name"].get<std::string>(), entry["level"].get<int>()});
    }
  }
  return cfg;
}

}  // namespace dcf::config
