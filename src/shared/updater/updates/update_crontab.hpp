#pragma once

#include <string>

#include "updater/update.hpp"

namespace dcf::updater {

// Keeps the cron table of the application's user equal to the shipped template rendered with
// NETWORK wifi_disabled, while the application's unit is enabled. Installing asks for a reboot;
// a table that crontab refuses fails the step with crontab's error text.
class UpdateCrontab : public Update {
 public:
  static constexpr const char* FOLDER = "update_crontab";
  static constexpr const char* TEMPLATE = "crontab";
  static constexpr const char* APPLICATION_UNIT = "faxon.service";

  explicit UpdateCrontab(UpdateArgs args) : Update("UpdateCrontab", std::move(args)) {}

  // The template rendered with the setting as the store holds it now.
  std::string _render_crontab() const;

 protected:
  void _do() override;
};

}  // namespace dcf::updater
