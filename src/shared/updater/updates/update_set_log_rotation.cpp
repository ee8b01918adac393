#include "updater/updates/update_set_log_rotation.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "toolbox/errors.hpp"
#include "updater/installation.hpp"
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
  const bool daily = system_path_exists(daily_job);
  if (daily || system_path_exists(cron_hourly_path)) {
    _make_hourly_folder();
  }
  if (daily) {
    // Into the folder (the trailing "/"), never onto a file of that name. Not checked: whether
    // the job is in place afterwards decides.
    _sys_caller.call_args({"sudo", "mv", system_path(daily_job).string(),
                           system_path(cron_hourly_path).string() + "/"});
  }
  if (!system_path_exists(hourly_job)) {
    throw RuntimeError(std::string("Could not move logrotate to ") + cron_hourly_path);
  }
}

void UpdateSetLogRotation::_make_hourly_folder() {
  const std::filesystem::path folder = system_path(cron_hourly_path);
  if (std::filesystem::is_directory(folder)) {
    return;
  }
  const std::vector<std::string> make_folder = {"sudo", "mkdir", "-m", "0755", folder.string()};
  if (!system_path_exists(cron_hourly_path)) {
    run_checked(_sys_caller, make_folder);
    return;
  }
  // A file in the folder's place is the job an earlier move renamed into it: it becomes the
  // folder's job again.
  const std::string aside = system_path(std::string("/etc/.cron.hourly~")).string();
  run_checked(_sys_caller, {"sudo", "mv", "-T", folder.string(), aside});
  run_checked(_sys_caller, make_folder);
  run_checked(_sys_caller, {"sudo", "mv", "-T", aside, (folder / "logrotate").string()});
}

}  // namespace dcf::updater
