#pragma once

#include "updater/update.hpp"

namespace dcf::updater {

// Makes the system logger's files rotate under the shipped rule, and logrotate run every hour:
// the rule is installed where it differs (keeping the installed rule's mode), then the daily
// logrotate job is moved into the hourly folder, which is made first (mode 0755) when it is
// missing. Never asks for a reboot.
class UpdateSetLogRotation : public Update {
 public:
  static constexpr const char* cron_daily_path = "/etc/cron.daily";
  static constexpr const char* cron_hourly_path = "/etc/cron.hourly";
  static constexpr const char* RULE_PATH = "/etc/logrotate.d/rsyslog";
  static constexpr const char* SHIPPED_RULE = "update_log_rotation/rsyslog_faxon";

  explicit UpdateSetLogRotation(UpdateArgs args)
      : Update("UpdateSetLogRotation", std::move(args)) {}

 protected:
  void _do() override;

 private:
  void _set_logrotate_file();
  void _set_execution_hourly();
  // The hourly folder, made when missing; a file standing in its place goes into it as the job.
  void _make_hourly_folder();
};

}  // namespace dcf::updater
