#include "src/updater/updates/update_redis_service.hpp"

#include <string>

#include "updater/text_file.hpp"

namespace dcf::morlan::updater {

void UpdateRedisService::_do() {
  _check_config();
  _check_systemctl();
}

void UpdateRedisService::_compare_file(std::string_view installed, std::string_view shipped) const {
  const std::string installed_text = read_system_text(installed);
  const std::string shipped_text = dcf::updater::read_text(shipped);
  if (installed_text != shipped_text) {
    throw FileMissmatch("'" + std::string(installed) + "' does not match '" + std::string(shipped) +
                        "'");
  }
}

void UpdateRedisService::_check_config() {
  _check(CONFIG_NAMES, CONFIG_FOLDER, SHIPPED_CONFIG_FOLDER, true);
}

void UpdateRedisService::_check_systemctl() {
  _check(UNIT_NAMES, UNIT_FOLDER, SHIPPED_UNIT_FOLDER, false);
}

template <size_t N>
void UpdateRedisService::_check(const std::string_view (&names)[N], std::string_view folder,
                                std::string_view shipped_folder, bool warn) {
  for (std::string_view name : names) {
    const std::string installed = std::string(folder) + "/" + std::string(name);
    const std::string shipped =
        get_file_path(std::string(shipped_folder) + "/" + std::string(name));
    try {
      _compare_file(installed, shipped);
    } catch (const FileMissmatch& e) {
      if (warn) {
        _logger.warning(std::string("Detected file change. ") + e.what());
      }
      _copy_file(shipped, installed, dcf::updater::FileMode("644"));
      _requires_reboot = true;
    }
  }
}

}  // namespace dcf::morlan::updater
