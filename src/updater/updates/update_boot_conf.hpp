#pragma once

#include "updater/update.hpp"

namespace dcf::morlan::updater {

// Keeps the board's boot configuration equal to the shipped one. The installed file must exist:
// a missing one fails the step and is not created. Installing asks for a reboot.
class UpdateBootConf : public dcf::updater::Update {
 public:
  static constexpr const char* BOOT_CONFIG = "/boot/config.txt";
  static constexpr const char* SHIPPED_CONFIG = "update_boot_conf/config.txt";

  explicit UpdateBootConf(dcf::updater::UpdateArgs args)
      : Update("UpdateBootConf", std::move(args)) {}

 protected:
  void _do() override;
};

}  // namespace dcf::morlan::updater
