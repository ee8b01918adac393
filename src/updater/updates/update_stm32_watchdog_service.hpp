#pragma once

#include <string>

#include "updater/update.hpp"

namespace dcf::morlan::updater {

// Keeps the power-stage watchdog in place: its script and its unit, rendered from the shipped
// template with the start command made of the constants' "stm32_gpio" settings. Installing
// either asks for a reboot; the unit is enabled at every run.
class UpdateStm32WatchdogService : public dcf::updater::Update {
 public:
  static constexpr const char* SCRIPT_PATH = "/usr/local/bin/stm32_watchdog";
  static constexpr const char* UNIT_PATH = "/etc/systemd/system/stm32_watchdog.service";
  static constexpr const char* SHIPPED_SCRIPT = "update_stm32_watchdog_service/stm32_watchdog";
  static constexpr const char* SHIPPED_UNIT =
      "update_stm32_watchdog_service/stm32_watchdog.service";
  static constexpr const char* UNIT_NAME = "stm32_watchdog.service";
  // The script is installed without execute permission and run through its interpreter.
  static constexpr const char* INTERPRETER = "/bin/sh";

  explicit UpdateStm32WatchdogService(dcf::updater::UpdateArgs args);

  const std::string& exec_start_command() const { return _exec_start_command; }

 protected:
  void _do() override;

 private:
  std::string _exec_start_command;
};

}  // namespace dcf::morlan::updater
