#include "src/updater/updates/update_faxon_service.hpp"

#include <exception>
#include <optional>
#include <string>

#include "updater/text_file.hpp"

namespace dcf::morlan::updater {

void UpdateFaxonService::_do() {
  const std::string shipped = dcf::updater::read_text(get_file_path(SHIPPED_UNIT));
  std::optional<std::string> installed;
  try {
    installed = read_existing_system_text(UNIT_PATH);
    if (!installed) {
      _logger.info("No faxon.service installed yet");
    }
  } catch (const std::exception& e) {
    _logger.exception(std::string("Could not open faxon.service file. ") + e.what());
  }
  if (shipped == installed) {
    return;
  }
  _create_file(UNIT_PATH, shipped, 644);
  _requires_reboot = true;
}

}  // namespace dcf::morlan::updater
