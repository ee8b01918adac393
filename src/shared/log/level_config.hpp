#pragma once

#include <optional>
#include <string>
#include <vector>

#include "log/logger.hpp"

namespace dcf::log {

// The levels by logger name: `default` for every logger that `loggers` does not name.
struct LogLevelConfig {
  struct Entry {
    std::string name;  // the whole logger name
    int level;
  };
  int default_level = INFO;
  std::optional<std::vector<Entry>> loggers;  // absent and empty are told apart in the text form

  // The level for one name: the first entry of exactly that name, else the default.
  int level_for(const std::string& name) const;
  // As the system prints it: {'default': 20, 'loggers': [{'name': 'X', 'level': 10}]}
  std::string to_text() const;
};

// A text in the printed form of a quoted string ('abc', "it's").
std::string quoted_text(const std::string& text);

}  // namespace dcf::log
