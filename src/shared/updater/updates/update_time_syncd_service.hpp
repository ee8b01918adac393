#pragma once

#include "updater/updates/kept_file_update.hpp"

namespace dcf::updater {

// Keeps the time synchronisation service's configuration equal to the shipped one (mode 644);
// systemd-timesyncd is restarted after an install.
class UpdateTimeSyncdService : public KeptFileUpdate {
 public:
  static constexpr Kind KIND = {
      .installed = "/etc/systemd/timesyncd.conf",
      .shipped = "update_time_syncdc_service/timesyncd.conf",
      .comparing = "Comparing current timesyncd service config file '",
      .correct = "timesyncd service config file is correct",
      .not_correct = "timesyncd service config file is not correct",
      .copying = "Copying timesyncd service config file ...",
      .copying_level = dcf::log::DEBUG,
      .mode = "644",
  };

  explicit UpdateTimeSyncdService(UpdateArgs args)
      : KeptFileUpdate("UpdateTimeSyncdService", std::move(args), KIND) {}

 protected:
  void _restart() override {
    _sys_caller.call_args({"sudo", "systemctl", "restart", "systemd-timesyncd"});
  }
};

}  // namespace dcf::updater
