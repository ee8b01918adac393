/*
 * Looks up a logger's level by exact name and prints the configuration as text.
 */
#include "log/level_config.hpp"

namespace dcf::log {

int LogLevelConfig::level_for(const std::string& name) const {
  if (loggers) {
    for (const Entry& e : *loggers) {
      if (e.name == name) {
        return e.level;
      }
    }
  }
  return default_level;
}

std::string quoted_text(const std::string& text) {
  // Double quotes are chosen only when the text has a single quote and no double one: it's becomes
  // "it's". With both kinds present, single quotes enclose it and the inner single quotes get a
  // backslash.
  char quote =
      text.find('\'') != std::string::npos && text.find('"') == std::string::npos ? '"' : '\'';
  std::string out(1, quote);
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c == quote) {
          out += '\\';
        }
        out += c;
    }
  }
  out += quote;
  return out;
}

std::string LogLevelConfig::to_text() const {
  std::string out = "{'default': " + std::to_string(default_level);
  // An empty list prints as 'loggers': [], while an absent one leaves the key out.
  if (loggers) {
    out += ", 'loggers': [";
    for (std::size_t i = 0; i < loggers->size(); ++i) {
      const Entry& e = (*loggers)[i];
      out += i ? ", " : "";
      out += "{'name': " + quoted_text(e.name) + ", 'level': " + std::to_string(e.level) + "}";
    }
    out += "]";
  }
  out += "}";
  return out;
}

}  // namespace dcf::log
