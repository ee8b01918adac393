#include "src/updater/update_list.hpp"

#include "src/updater/update_paths.hpp"
#include "src/updater/updates/update_boot_conf.hpp"
#include "src/updater/updates/update_faxon_service.hpp"
#include "src/updater/updates/update_redis_service.hpp"
#include "src/updater/updates/update_stm32_watchdog_service.hpp"
#include "src/utils/constants.hpp"
#include "updater/updates/update_autossh.hpp"
#include "updater/updates/update_blackhole_route.hpp"
#include "updater/updates/update_crontab.hpp"
#include "updater/updates/update_network_configuration.hpp"
#include "updater/updates/update_set_log_rotation.hpp"
#include "updater/updates/update_time_syncd_service.hpp"
#include "updater/updates/update_udev_rules.hpp"

namespace dcf::morlan::updater {

namespace du = dcf::updater;

std::vector<std::unique_ptr<du::Update>> get_updates() {
  return make_updates(update_path(), shared_update_path());
}

std::vector<std::unique_ptr<du::Update>> make_updates(
    const std::string& own_root, const std::string& shared_root,
    const std::optional<std::filesystem::path>& system_root) {
  const du::UpdateArgs own{.resource_path = own_root, .system_root = system_root};
  const du::UpdateArgs shared{.resource_path = shared_root, .system_root = system_root};
  std::vector<std::unique_ptr<du::Update>> updates;
  updates.push_back(std::make_unique<du::UpdateAutossh>(shared));
  updates.push_back(std::make_unique<UpdateStm32WatchdogService>(own));
  updates.push_back(std::make_unique<du::UpdateBlackholeRoute>(shared));
  updates.push_back(std::make_unique<du::UpdateTimeSyncdService>(shared));
  updates.push_back(std::make_unique<du::UpdateNetworkConfiguration>(
      shared, utils::get_constant("access_point_cfg")));
  updates.push_back(std::make_unique<UpdateFaxonService>(own));
  updates.push_back(std::make_unique<du::UpdateCrontab>(shared));
  updates.push_back(std::make_unique<du::UpdateSetLogRotation>(shared));
  updates.push_back(std::make_unique<UpdateRedisService>(own));
  updates.push_back(std::make_unique<du::UpdateUdevRules>(shared));
  updates.push_back(std::make_unique<UpdateBootConf>(own));
  return updates;
}

}  // namespace dcf::morlan::updater
