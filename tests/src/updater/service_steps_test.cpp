#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/updater/updates/update_faxon_service.hpp"
#include "src/updater/updates/update_redis_service.hpp"
#include "src/updater/updates/update_stm32_watchdog_service.hpp"
#include "tests/updater/step_world.hpp"

namespace dcf::morlan::updater {
namespace {

using dcf::updater::testing::StepLog;
using dcf::updater::testing::StepWorld;
using Lines = std::vector<StepLog::Line>;
using Strings = std::vector<std::string>;
namespace lv = dcf::log;

Lines frame(const Lines& own) {
  Lines lines{{lv::INFO, "Running ..."}};
  lines.insert(lines.end(), own.begin(), own.end());
  return lines;
}

TEST(FaxonServiceStepTest, InstallsTheShippedUnitWhereTheInstalledOneDiffers) {
  constexpr const char* UNIT = "/etc/systemd/system/faxon.service";
  constexpr const char* SHIPPED = "[Service]\nExecStart=/home/pi/dc_faxon/dc_faxon\n";
  const std::string creating = std::string("Creating '") + UNIT + "' with permissions '644'";
  struct Case {
    std::string name;
    std::function<void(StepWorld&)> board;
    bool installs;
    Lines own;
    bool success = true;
  };
  const std::vector<Case> cases = {
      {"missing",
       [](StepWorld&) {},
       true,
       {{lv::INFO, "No faxon.service installed yet"}, {lv::INFO, creating}}},
      {"equal", [&](StepWorld& w) { w.put(UNIT, SHIPPED); }, false, {}},
      {"CR LF only",
       [](StepWorld& w) { w.put(UNIT, "[Service]\r\nExecStart=/home/pi/dc_faxon/dc_faxon\r\n"); },
       false,
       {}},
      {"a trailing blank",
       [](StepWorld& w) { w.put(UNIT, "[Service]\nExecStart=/home/pi/dc_faxon/dc_faxon \n"); },
       true,
       {{lv::INFO, creating}}},
      {"not UTF-8",
       [](StepWorld& w) { w.put(UNIT, "\xff"); },
       true,
       {{lv::ERROR,
         "Could not open faxon.service file. 'utf-8' codec can't decode byte 0xff in position 0: "
         "invalid start byte"},
        {lv::INFO, creating}}},
      {"a folder at the path",
       [](StepWorld& w) { std::filesystem::create_directories(w.sys(UNIT)); },
       false,
       {{lv::ERROR, std::string("Could not open faxon.service file. [Errno 21] Is a directory: '") +
                        UNIT + "'"},
        {lv::INFO, creating},
        {lv::ERROR, "Update UpdateFaxonService failed. [Errno 21] Is a directory: '"},
        {lv::WARNING, "Rollback not implemented"}},
       false},
  };
  for (const Case& c : cases) {
    StepWorld world;
    std::filesystem::create_directories(world.sys("/etc/systemd/system"));
    c.board(world);
    world.ship("update_faxon_service/faxon.service", SHIPPED);
    StepLog log("UpdateFaxonService");
    UpdateFaxonService step(world.args());
    step.do_();

    Lines own = log.own();
    // The failed rename's text goes on with the path below the system root.
    const std::string refused = "Update UpdateFaxonService failed. [Errno 21] Is a directory: '";
    for (auto& [level, text] : own) {
      if (text.starts_with(refused)) {
        text.resize(refused.size());
      }
    }
    EXPECT_EQ(own, frame(c.own)) << c.name;
    EXPECT_EQ(step.success(), c.success) << c.name;
    EXPECT_EQ(step.requires_reboot(), c.installs) << c.name;
    if (c.installs) {
      EXPECT_EQ(world.bytes(UNIT), SHIPPED) << c.name;
      EXPECT_EQ(world.mode(UNIT), 0644u) << c.name;
    } else if (c.success) {
      EXPECT_TRUE(world.tools.calls().empty()) << c.name;
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(world.sys(UNIT))) << c.name;
    }
    EXPECT_EQ(world.names("/etc/systemd/system"), Strings{"faxon.service"}) << c.name;
  }
}

TEST(Stm32WatchdogStepTest, StartCommandCarriesThePulseSettings) {
  StepWorld world;
  EXPECT_EQ(UpdateStm32WatchdogService(world.args()).exec_start_command(),
            "/bin/sh /usr/local/bin/stm32_watchdog --pulse-interval 60 --pulse-length 0.1 "
            "--log-level INFO");
}

TEST(Stm32WatchdogStepTest, KeepsScriptAndUnitInPlace) {
  constexpr const char* SCRIPT = "/usr/local/bin/stm32_watchdog";
  constexpr const char* UNIT = "/etc/systemd/system/stm32_watchdog.service";
  constexpr const char* SHIPPED_SCRIPT = "echo pulse\n";
  constexpr const char* TEMPLATE = "[Service]\nExecStart=\n";
  const std::string rendered =
      "[Service]\nExecStart=/bin/sh /usr/local/bin/stm32_watchdog --pulse-interval 60 "
      "--pulse-length 0.1 --log-level INFO\n";
  const Lines enabling = {{lv::INFO, "stm32_watchdog.service is disabled and it will be enabled"}};
  struct Case {
    std::string name;
    std::optional<std::string> script;  // installed before
    std::optional<std::string> unit;
    std::string enablement;
    bool script_written;
    bool unit_written;
    Lines own;
  };
  const std::vector<Case> cases = {
      {"a board without the watchdog",
       std::nullopt,
       std::nullopt,
       "disabled",
       true,
       true,
       {{lv::INFO, std::string("Creating '") + SCRIPT + "' with permissions '644'"},
        {lv::INFO, std::string("Creating '") + UNIT + "' with permissions '644'"},
        enabling.front()}},
      {"only the script differs",
       "echo old\n",
       rendered,
       "enabled",
       true,
       false,
       {{lv::INFO, std::string("Creating '") + SCRIPT + "' with permissions '644'"}}},
      {"both equal, the unit disabled by hand", SHIPPED_SCRIPT, rendered, "disabled", false, false,
       enabling},
      {"both equal, CR LF in the installed unit",
       SHIPPED_SCRIPT,
       "[Service]\r\nExecStart=/bin/sh /usr/local/bin/stm32_watchdog --pulse-interval 60 "
       "--pulse-length 0.1 --log-level INFO\r\n",
       "enabled",
       false,
       false,
       {}},
  };
  for (const Case& c : cases) {
    StepWorld world;
    std::filesystem::create_directories(world.sys("/usr/local/bin"));
    std::filesystem::create_directories(world.sys("/etc/systemd/system"));
    if (c.script) {
      world.put(SCRIPT, *c.script);
    }
    if (c.unit) {
      world.put(UNIT, *c.unit);
    }
    world.set_enablement("stm32_watchdog.service", c.enablement);
    world.ship("update_stm32_watchdog_service/stm32_watchdog", SHIPPED_SCRIPT);
    world.ship("update_stm32_watchdog_service/stm32_watchdog.service", TEMPLATE);
    StepLog log("UpdateStm32WatchdogService");
    UpdateStm32WatchdogService step(world.args());
    step.do_();

    EXPECT_EQ(log.own(), frame(c.own)) << c.name;
    EXPECT_EQ(step.success(), true) << c.name;
    EXPECT_EQ(step.requires_reboot(), c.script_written || c.unit_written) << c.name;
    EXPECT_EQ(world.bytes(SCRIPT), c.script_written ? SHIPPED_SCRIPT : c.script) << c.name;
    EXPECT_EQ(world.bytes(UNIT), c.unit_written ? rendered : c.unit) << c.name;
    if (c.script_written) {
      EXPECT_EQ(world.mode(SCRIPT), 0644u) << c.name;
    }
    if (c.unit_written) {
      EXPECT_EQ(world.mode(UNIT), 0644u) << c.name;
    }
    EXPECT_EQ(world.enablement("stm32_watchdog.service"), "enabled") << c.name;
  }
}

TEST(RedisServiceStepTest, ReplacesTheInstalledFilesThatDiffer) {
  const Strings names = {"/etc/redis/redis_base.conf",
                         "/etc/redis/redis_persistent.conf",
                         "/etc/redis/redis_volatile.conf",
                         "/etc/systemd/system/redis-multi.target",
                         "/etc/systemd/system/redis-persistent.service",
                         "/etc/systemd/system/redis-volatile.service"};
  const auto shipped_name = [](const std::string& installed) {
    const std::string file = std::filesystem::path(installed).filename().string();
    return (installed.starts_with("/etc/redis") ? "update_redis_service/conf/"
                                                : "update_redis_service/systemctl/") +
           file;
  };
  struct Case {
    std::string name;
    // Installed files that differ from the shipped ones, and one that is missing.
    Strings differing;
    std::string missing = "";
  };
  const std::vector<Case> cases = {
      {"all equal", {}},
      {"only redis_volatile.conf", {"/etc/redis/redis_volatile.conf"}},
      {"only redis-multi.target", {"/etc/systemd/system/redis-multi.target"}},
      {"several, in list order",
       {"/etc/redis/redis_base.conf", "/etc/redis/redis_volatile.conf",
        "/etc/systemd/system/redis-multi.target", "/etc/systemd/system/redis-volatile.service"}},
      {"an installed file missing",
       {"/etc/redis/redis_base.conf", "/etc/redis/redis_volatile.conf"},
       "/etc/redis/redis_persistent.conf"},
  };
  for (const Case& c : cases) {
    StepWorld world;
    for (const std::string& name : names) {
      world.ship(shipped_name(name), "shipped " + name + "\n");
      const bool differs =
          std::find(c.differing.begin(), c.differing.end(), name) != c.differing.end();
      if (name != c.missing) {
        world.put(name, differs ? "installed " + name + "\r\n" : "shipped " + name + "\r\n", 0600);
      }
    }
    StepLog log("UpdateRedisService");
    UpdateRedisService step(world.args());
    step.do_();

    // Compared in list order up to the missing file: the differing ones are replaced.
    Lines own;
    bool past_missing = false;
    for (const std::string& name : names) {
      if (name == c.missing) {
        past_missing = true;
        own.push_back({lv::ERROR,
                       "Update UpdateRedisService failed. [Errno 2] No such file or "
                       "directory: '" +
                           name + "'"});
        own.push_back({lv::WARNING, "Rollback not implemented"});
        continue;
      }
      const bool differs =
          std::find(c.differing.begin(), c.differing.end(), name) != c.differing.end();
      const bool replaced = differs && !past_missing;
      if (replaced && name.starts_with("/etc/redis")) {
        own.push_back({lv::WARNING, "Detected file change. '" + name + "' does not match '" +
                                        world.resources() + "/" + shipped_name(name) + "'"});
      }
      EXPECT_EQ(world.bytes(name), (replaced || !differs ? "shipped " : "installed ") + name +
                                       (replaced ? "\n" : "\r\n"))
          << c.name << " " << name;
      EXPECT_EQ(world.mode(name), replaced ? 0644u : 0600u) << c.name << " " << name;
    }
    EXPECT_EQ(log.own(), frame(own)) << c.name;
    EXPECT_EQ(step.success(), c.missing.empty()) << c.name;
    EXPECT_EQ(step.requires_reboot(), c.missing.empty() && !c.differing.empty()) << c.name;
    if (c.differing.empty()) {
      EXPECT_TRUE(log.commands().empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace dcf::morlan::updater
