#pragma once

#include "log/level_config.hpp"
#include "log/logger.hpp"
#include "toolbox/json.hpp"

namespace dcf::config {

// The log levels of a BASIC log_level value: {"default": level, "loggers": [{"name": ...,
// "level": ...}, ...]}, both optional. The setting's schema admits a value without "default" and
// entries without "name" or "level": such a value must not stop anyone, so a missing default
// reads as the info level and an incomplete entry is skipped, each with one warning on `logger`.
// dcf::TypeError for a value of another shape.
log::LogLevelConfig log_level_cfg_from(const toolbox::Json& value, log::Logger& logger);

}  // namespace dcf::config
