#pragma once

#include "updater/update.hpp"

namespace dcf::updater {

// Keeps the station's udev rules equal to the shipped ones; a missing installed file counts as
// empty. Installing asks for a reboot, through which the rules take effect.
class UpdateUdevRules : public Update {
 public:
  static constexpr const char* RULES_PATH = "/etc/udev/rules.d/990-faxon_custom.rules";
  static constexpr const char* SHIPPED_RULES = "update_udev_rules/990-faxon_custom.rules";

  explicit UpdateUdevRules(UpdateArgs args) : Update("UpdateUdevRules", std::move(args)) {}

 protected:
  void _do() override;
};

}  // namespace dcf::updater
