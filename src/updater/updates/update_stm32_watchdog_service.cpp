#include "src/updater/updates/update_stm32_watchdog_service.hpp"

#include <optional>

#include "src/utils/constants.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/systemctl.hpp"
#include "updater/text_file.hpp"
#include "updater/unit_template.hpp"

namespace dcf::morlan::updater {

UpdateStm32WatchdogService::UpdateStm32WatchdogService(dcf::updater::UpdateArgs args)
    : Update("UpdateStm32WatchdogService", std::move(args)) {
  const toolbox::Json gpio = utils::get_constant("stm32_gpio");
  _exec_start_command = std::string(INTERPRETER) + " " + SCRIPT_PATH + " --pulse-interval " +
                        toolbox::py_str(gpio.at("pulse_interval")) + " --pulse-length " +
                        toolbox::py_str(gpio.at("pulse_length")) + " --log-level " +
                        toolbox::py_str(gpio.at("log_level"));
}

void UpdateStm32WatchdogService::_do() {
  const std::string script_resource = get_file_path(SHIPPED_SCRIPT);
  const std::string unit_resource = get_file_path(SHIPPED_UNIT);

  const std::string script = dcf::updater::read_text(script_resource);
  if (script != read_existing_system_text(SCRIPT_PATH)) {
    _create_file(SCRIPT_PATH, script, "644");
    _requires_reboot = true;
  }

  const std::string unit =
      dcf::updater::render_exec_start(dcf::updater::read_text(unit_resource), _exec_start_command);
  if (unit != read_existing_system_text(UNIT_PATH)) {
    _requires_reboot = true;
    _create_file(UNIT_PATH, unit, 644);
  }

  toolbox::Systemctl(_logger).enable_service(UNIT_NAME);
}

}  // namespace dcf::morlan::updater
