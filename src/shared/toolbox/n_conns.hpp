#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dcf::toolbox {

// The connector count as the static configuration writes it (option "n_connectors"): an integer
// in decimal, white space around it ignored; 0 and negative counts are accepted. Otherwise
// dcf::ValueError "Invalid integer value for 'n_connectors': <text>", with the conversion error
// nested as its cause.
int parse_n_connectors(std::string_view text);

// The station's connector count, read from the static configuration file once per process and
// then served from memory (a child forked after the first read inherits it).
class NumConnectors {
 public:
  NumConnectors() = delete;

  // Refused with dcf::RuntimeError "Configuration file <path> does not exist." when nothing is
  // there (a folder passes); the cached count is kept either way.
  static void setup(const std::string& static_cfg_path);
  // The count: section "INTERNAL", option "n_connectors". dcf::RuntimeError
  // "_static_cfg_path not set" before setup; the INI reader's NoSectionError or NoOptionError;
  // the ValueError of parse_n_connectors. A failure caches nothing.
  static int get();
};

}  // namespace dcf::toolbox
