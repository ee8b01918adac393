/*
 * Parses the connector count from an INI file, by default the one the constants name.
 */
#include "src/utils/nconns.hpp"

#include "src/utils/constants.hpp"
#include "toolbox/ini_reader.hpp"

namespace dcf::utils {

int read_n_conns(const std::string& static_cfg_path) {
  toolbox::IniReader reader;
  // The result is ignored: an unopened file shows up as an error from get.
  reader.read(static_cfg_path);
  return toolbox::parse_n_connectors(reader.get("INTERNAL", "n_connectors"));
}

int get_n_conns() {
  return read_n_conns(get_constant("static_cfg_path").get<std::string>());
}

}  // namespace dcf::utils
