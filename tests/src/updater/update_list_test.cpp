#include "src/updater/update_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/utils/constants.hpp"
#include "tests/src/config/station_store.hpp"
#include "updater/updates/update_network_configuration.hpp"

namespace dcf::morlan::updater {
namespace {

TEST(UpdateListTest, ElevenStepsInTheirOrderWithTheirRootsAndSettings) {
  config::testing::station_store();
  const std::string own = "/home/pi/dc_faxon/src/updater/files/";
  const std::string shared = "/home/pi/dc_faxon/src/shared/updater/files/";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"UpdateAutossh", shared},
      {"UpdateStm32WatchdogService", own},
      {"UpdateBlackholeRoute", shared},
      {"UpdateTimeSyncdService", shared},
      {"UpdateNetworkConfiguration", shared},
      {"UpdateFaxonService", own},
      {"UpdateCrontab", shared},
      {"UpdateSetLogRotation", shared},
      {"UpdateRedisService", own},
      {"UpdateUdevRules", shared},
      {"UpdateBootConf", own},
  };
  const auto first = get_updates();
  const auto second = get_updates();
  ASSERT_EQ(first.size(), expected.size());
  ASSERT_EQ(second.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(first[i]->name(), expected[i].first) << i;
    EXPECT_EQ(first[i]->get_file_path("x"), expected[i].second + "x") << i;
    EXPECT_FALSE(first[i]->requires_reboot()) << i;
    EXPECT_FALSE(first[i]->success()) << i;
    EXPECT_EQ(second[i]->name(), expected[i].first) << i;
    EXPECT_NE(first[i].get(), second[i].get()) << i;
  }
  // The network step holds the whole hotspot mapping.
  const auto& network = dynamic_cast<const dcf::updater::UpdateNetworkConfiguration&>(*first[4]);
  EXPECT_EQ(network.ap_cfg(), utils::get_constant("access_point_cfg"));
  EXPECT_EQ(network.ap_cfg().size(), 4u);
}

}  // namespace
}  // namespace dcf::morlan::updater
