#pragma once

#include "toolbox/systemctl.hpp"
#include "updater/updates/kept_file_update.hpp"

namespace dcf::updater {

// Keeps the interfaces' pre-up hook that adds the installation's blackhole routes equal to the
// shipped one (mode 755); "networking" is restarted after an install.
class UpdateBlackholeRoute : public KeptFileUpdate {
 public:
  static constexpr Kind KIND = {
      .installed = "/etc/network/if-pre-up.d/blackhole-route",
      .shipped = "update_blackhole_route/blackhole-route",
      .comparing = "Comparing current blackhole file '",
      .correct = "Blackhole file is correct",
      .not_correct = "Blackhole file is not correct",
      .copying = "Copying blackhole file ...",
      .copying_level = dcf::log::INFO,
      .mode = "755",
  };

  explicit UpdateBlackholeRoute(UpdateArgs args)
      : KeptFileUpdate("UpdateBlackholeRoute", std::move(args), KIND), _systemctl(_logger) {}

 protected:
  void _restart() override { _systemctl.restart_service("networking"); }

 private:
  toolbox::Systemctl _systemctl;
};

}  // namespace dcf::updater
