#include "updater/updates/update_crontab.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/config/station_store.hpp"
#include "tests/updater/step_world.hpp"

namespace dcf::updater {
namespace {

using testing::StepLog;
using testing::StepWorld;
using Lines = std::vector<StepLog::Line>;
using Strings = std::vector<std::string>;
using toolbox::Json;
namespace lv = dcf::log;

void store_wifi_disabled(const std::optional<bool>& value) {
  morlan::config::testing::station_store();
  redis_utils::RedisInterface persistent(dcf::testing::RedisPair::get().persistent_socket());
  if (value) {
    persistent.set("cfg:NETWORK.wifi_disabled", *value);
  } else {
    persistent.client().command({"DEL", "cfg:NETWORK.wifi_disabled"});
  }
}

constexpr const char* TEMPLATE =
    "{{#wifi_disabled}}# off\n{{/wifi_disabled}}{{^wifi_disabled}}@reboot echo on\n"
    "{{/wifi_disabled}}";

TEST(CrontabStepTest, KeepsTheUsersTableInLineWithTheTemplate) {
  struct Case {
    std::string name;
    std::string unit_state;
    std::optional<std::string> table;  // before
    std::string shipped = TEMPLATE;
    std::optional<bool> wifi_disabled = false;
    Lines own;  // after "Running ..."
    std::optional<std::string> table_after;
    bool reboot = false;
  };
  const std::vector<Case> cases = {
      {"the unit disabled",
       "disabled",
       std::nullopt,
       "{{unclosed",
       false,
       {{lv::WARNING, "faxon.service is not enabled. Refusing to update crontab ..."}},
       std::nullopt},
      {"the unit masked",
       "masked",
       "x\n",
       TEMPLATE,
       false,
       {{lv::WARNING, "faxon.service is not enabled. Refusing to update crontab ..."}},
       "x\n"},
      {"no table yet",
       "enabled",
       std::nullopt,
       TEMPLATE,
       false,
       {{lv::INFO, "Updating crontab..."}},
       "@reboot echo on\n",
       true},
      {"equal",
       "enabled",
       "@reboot echo on\n",
       TEMPLATE,
       false,
       {{lv::INFO, "Crontab is up-to-date."}},
       "@reboot echo on\n"},
      {"the setting never stored",
       "enabled",
       "@reboot echo on\n",
       TEMPLATE,
       std::nullopt,
       {{lv::INFO, "Crontab is up-to-date."}},
       "@reboot echo on\n"},
      {"a final line break more",
       "enabled",
       "@reboot echo on\n\n",
       TEMPLATE,
       false,
       {{lv::INFO, "Updating crontab..."}},
       "@reboot echo on\n",
       true},
      {"Wi-Fi switched off",
       "enabled",
       "@reboot echo on\n",
       TEMPLATE,
       true,
       {{lv::INFO, "Updating crontab..."}},
       "# off\n",
       true},
      {"a table crontab refuses",
       "enabled",
       "x\n",
       "@reboot\nbad line\n",
       false,
       {{lv::INFO, "Updating crontab..."},
        {lv::ERROR,
         "Update UpdateCrontab failed. Command 'crontab -' failed with exit code 1: \"-\":1: bad "
         "minute"},
        {lv::WARNING, "Rollback not implemented"}},
       "x\n"},
  };
  for (const Case& c : cases) {
    StepWorld world;
    world.set_enablement("faxon.service", c.unit_state);
    if (c.table) {
      world.set_crontab(*c.table);
    }
    world.ship("update_crontab/crontab", c.shipped);
    store_wifi_disabled(c.wifi_disabled);
    StepLog log("UpdateCrontab");
    UpdateCrontab step(world.args());
    step.do_();

    Lines expected{{lv::INFO, "Running ..."}};
    expected.insert(expected.end(), c.own.begin(), c.own.end());
    EXPECT_EQ(log.own(), expected) << c.name;
    EXPECT_EQ(step.requires_reboot(), c.reboot) << c.name;
    EXPECT_EQ(world.crontab(), c.table_after) << c.name;
    // Never through sudo: the table of the user the application runs as.
    Strings crontab_calls;
    for (const auto& argv : world.tools.argvs("crontab")) {
      crontab_calls.push_back(argv.at(1));
    }
    if (c.unit_state != "enabled") {
      EXPECT_TRUE(crontab_calls.empty()) << c.name;
    } else {
      const bool installs = c.own.front().second == "Updating crontab...";
      EXPECT_EQ(crontab_calls, (installs ? Strings{"-l", "-"} : Strings{"-l"})) << c.name;
    }
    for (const auto& argv : world.tools.argvs("sudo")) {
      EXPECT_NE(argv.at(1), "crontab") << c.name;
    }
  }
}

// The shipped template gives a table that crontab takes and lists back unchanged, one for each
// state of the Wi-Fi module.
TEST(CrontabStepTest, TheShippedTemplateFollowsTheWifiSetting) {
  std::vector<std::string> tables;
  for (bool disabled : {false, true}) {
    StepWorld world;
    world.set_enablement("faxon.service", "enabled");
    store_wifi_disabled(disabled);
    UpdateCrontab step({.resource_path = DCF_SOURCE_DIR "/resources/shared_updater_files",
                        .system_root = world.root()});
    step.do_();
    EXPECT_EQ(step.success(), true);
    EXPECT_TRUE(step.requires_reboot());
    ASSERT_TRUE(world.crontab());
    EXPECT_EQ(*world.crontab(), step._render_crontab());
    tables.push_back(*world.crontab());
  }
  EXPECT_NE(tables[0], tables[1]);
  EXPECT_NE(tables[0].find("power_save off"), std::string::npos) << tables[0];
  EXPECT_EQ(tables[1].find("power_save off"), std::string::npos) << tables[1];
  EXPECT_EQ(tables[1].find("\n\n"), std::string::npos) << tables[1];
}

}  // namespace
}  // namespace dcf::updater
