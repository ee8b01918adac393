#include "updater/updates/update_set_log_rotation.hpp"

#include <optional>
#include <string>

#include "toolbox/errors.hpp"
#include "updater/text_file.hpp"

namespace dcf::updater {

void UpdateSetLogRotation::_do() {
  _set_logrotate_file();
  _set_execution_hourly();
}

void UpdateSetLogRotation::_set_logrotate_file() {
  const std::string shipped_path = get_file_path(SHIPPED_RULE);
  const std::string installed = read_system_text(RULE_PATH);
  const std::string shipped = read_text(shipped_path);
  if (installed != shipped) {
    _copy_file(shipped_path, RULE_PATH, std::nullopt);
  }
}

void UpdateSetLogRotation::_set_execution_hourly() {
  const std::string daily_job = std::string(cron_daily_path) + "/logrotate";
  const std::string hourly_job = std::string(cron_hourly_path) + "/logrotate";
  if (system_path_exists(daily_job)) {
    // Not checked: whether the job is in place afterwards decides.
    _sys_caller.call_args(
        {"sudo", "mv", system_path(daily_job).string(), system_path(cron_hourly_path).string()});
  }
  if (!system_path_exists(hourly_job)) {
    throw RuntimeError(std::string("Could not move logrotate to ") + cron_hourly_path);
  }
}

}  // namespace dcf::updater
