#include "updater/updates/update_crontab.hpp"

#include <exception>

#include "config/handler.hpp"
#include "toolbox/systemctl.hpp"
#include "updater/installation.hpp"
#include "updater/template.hpp"
#include "updater/text_file.hpp"

namespace dcf::updater {

std::string UpdateCrontab::_render_crontab() const {
  const std::string text = read_text(std::filesystem::path(get_file_path(FOLDER)) / TEMPLATE);
  const toolbox::Json context = {
      {"wifi_disabled", config::ConfigHandler::instance().get_config("NETWORK", "wifi_disabled")}};
  return render_template_text(text, TEMPLATE, context);
}

void UpdateCrontab::_do() {
  if (!toolbox::Systemctl(_logger).is_service_enabled(APPLICATION_UNIT)) {
    _logger.warning(std::string(APPLICATION_UNIT) +
                    " is not enabled. Refusing to update crontab ...");
    return;
  }
  const std::string rendered = _render_crontab();
  std::string current;
  try {
    // Without sudo: the table of the user the application runs as.
    current = _sys_caller.call_args({"crontab", "-l"}, {.trim = false}).out;
  } catch (const std::exception& e) {
    _logger.warning(std::string("Could not read current crontab: ") + e.what());
    return;
  }
  if (rendered == current) {
    _logger.info("Crontab is up-to-date.");
    return;
  }
  _logger.info("Updating crontab...");
  run_checked(_sys_caller, {"crontab", "-"}, {.input = rendered});
  _requires_reboot = true;
}

}  // namespace dcf::updater
