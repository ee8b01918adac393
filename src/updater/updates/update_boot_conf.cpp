#include "src/updater/updates/update_boot_conf.hpp"

#include <string>

#include "updater/text_file.hpp"

namespace dcf::morlan::updater {

void UpdateBootConf::_do() {
  const std::string shipped_path = get_file_path(SHIPPED_CONFIG);
  _logger.debug(std::string("Comparing current boot config file '") + BOOT_CONFIG +
                "' and new file '" + shipped_path + "'");
  const std::string installed = read_system_text(BOOT_CONFIG);
  const std::string shipped = dcf::updater::read_text(shipped_path);
  if (installed == shipped) {
    _logger.info("Boot config file is correct");
    return;
  }
  _logger.info("Boot config file will be updated");
  // 755 as always: the boot partition's file system may refuse a mode without execute bits.
  _create_file(BOOT_CONFIG, shipped, 755);
  _requires_reboot = true;
}

}  // namespace dcf::morlan::updater
