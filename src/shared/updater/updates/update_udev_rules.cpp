#include "updater/updates/update_udev_rules.hpp"

#include <cerrno>
#include <string>

#include "toolbox/errors.hpp"
#include "updater/text_file.hpp"

namespace dcf::updater {

void UpdateUdevRules::_do() {
  const std::string shipped_path = get_file_path(SHIPPED_RULES);
  std::string installed;
  try {
    installed = read_system_text(RULES_PATH);
  } catch (const OSError& e) {
    if (e.error_number() != ENOENT) {
      throw;
    }
  }
  const std::string shipped = read_text(shipped_path);
  if (installed == shipped) {
    _logger.info(std::string("Udev file ") + RULES_PATH + " is correct");
    return;
  }
  _logger.warning("Updating udev rules ...");
  _copy_file(shipped_path, RULES_PATH, FileMode("644"));
  _requires_reboot = true;
}

}  // namespace dcf::updater
